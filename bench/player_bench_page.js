// The timed side of player_bench.js, loaded by player_bench.html after tests/browser/player.js
// (whose qvxResolve, qvxProxyUrl, qvxBuffered and qvxWatchErrors it uses). Every time here
// is a performance.now() value in milliseconds; each entry point answers durations measured
// from the moment the media address was handed to the element (or to hls.js).
'use strict';

// Rejects when `promise` has not settled after `ms`.
function qvxWithin(ms, promise, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(what + ': nothing after ' + ms + ' ms')), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Resolves with the time the next frame whose media time passes `accept` was handed to the
// compositor (requestVideoFrameCallback), or when rejected by a media error.
function qvxFrame(video, accept) {
  return new Promise((resolve, reject) => {
    const onError = () => reject(new Error('media error ' + (video.error ? video.error.code : '?')));
    video.addEventListener('error', onError, { once: true });
    const wait = () => {
      video.requestVideoFrameCallback((now, meta) => {
        if (!accept(meta.mediaTime)) {
          wait();
          return;
        }
        video.removeEventListener('error', onError);
        resolve(meta.presentationTime > 0 ? meta.presentationTime : now);
      });
    };
    wait();
  });
}

// The time of the first event of each name from now on.
function qvxFirstEvents(video, names) {
  const seen = {};
  for (const name of names) {
    video.addEventListener(name, (e) => {
      if (!(name in seen)) seen[name] = e.timeStamp;
    });
  }
  return seen;
}

function qvxSince(times, t0) {
  const out = {};
  for (const k of Object.keys(times)) out[k] = times[k] - t0;
  return out;
}

const QVX_EVENTS = ['loadedmetadata', 'loadeddata', 'canplay', 'playing'];

// Asks the companion's /resolve for `id` when `companion` is given (the address to play is
// then taken from its answer, as the extension's player does); otherwise plays `src` as is.
async function qvxSource(cfg, pick) {
  if (!cfg.companion) return { src: cfg.src, resolveMs: null };
  const t = performance.now();
  const record = await qvxResolve(cfg.companion, cfg.id);
  return { src: pick(record), resolveMs: performance.now() - t };
}

// A progressive file given to the element as its src: time to its first frame.
window.qvxBenchProgressive = async function (cfg) {
  const { src, resolveMs } = await qvxWithin(cfg.timeoutMs, qvxSource(cfg, (r) =>
    qvxProxyUrl(cfg.companion, r.progressive.url)), '/resolve');
  const video = qvxVideo();
  qvxWatchErrors(video);
  video.muted = true;
  video.preload = 'auto';
  const events = qvxFirstEvents(video, QVX_EVENTS);
  const frame = qvxFrame(video, () => true);
  const t0 = performance.now();
  video.src = src;
  const played = video.play();
  const shown = await qvxWithin(cfg.timeoutMs, frame, 'first frame');
  await qvxWithin(cfg.timeoutMs, played, 'play()');
  return { src, resolveMs, firstFrameMs: shown - t0, events: qvxSince(events, t0) };
};

// An HLS master played by hls.js, held at its top rendition: time to the first frame.
// hls.js reads ahead up to 60 MB by default, which is the whole of a short ladder within a
// second; its forward buffer is capped (`maxMaxBufferLength`) so that a seek past it has to
// read, as it has in a long video.
window.qvxBenchHls = async function (cfg) {
  const { src, resolveMs } = await qvxWithin(cfg.timeoutMs, qvxSource(cfg, (r) => r.hls),
                                             '/resolve');
  if (!window.Hls || !Hls.isSupported()) throw new Error('hls.js not loaded or not supported');
  const video = qvxVideo();
  qvxWatchErrors(video);
  video.muted = true;
  video.autoplay = true;
  const hls = new Hls({ maxBufferLength: cfg.hlsBufferS, maxMaxBufferLength: cfg.hlsBufferS });
  hls.on(Hls.Events.MANIFEST_PARSED, (_e, data) => { hls.loadLevel = data.levels.length - 1; });
  window.qvxHlsPlayer = hls;
  const fatal = new Promise((_, reject) => {
    hls.on(Hls.Events.ERROR, (_e, data) => {
      const text = 'hls ' + (data.fatal ? 'fatal ' : '') + data.type + ' ' + data.details;
      window.qvxState.hlsEvents.push(text);
      if (data.fatal) {
        window.qvxState.errors.push(text);
        reject(new Error(text));
      }
    });
  });
  fatal.catch(() => {});
  window.qvxBenchLevels = [];
  hls.on(Hls.Events.FRAG_LOADED, (_e, data) => window.qvxBenchLevels.push(data.frag.level));
  const events = qvxFirstEvents(video, QVX_EVENTS);
  const frame = qvxFrame(video, () => true);
  const t0 = performance.now();
  hls.attachMedia(video);
  hls.loadSource(src);
  const shown = await qvxWithin(cfg.timeoutMs, Promise.race([frame, fatal]), 'first frame');
  return { src, resolveMs, firstFrameMs: shown - t0, events: qvxSince(events, t0) };
};

// True when any buffered range reaches into [from, to].
function qvxTouchesBuffered(video, from, to) {
  return qvxBuffered(video).some(([s, e]) => s < to && e > from);
}

// Seeks to the first of `fractions` (of the duration) with nothing buffered from half a
// second before it to two seconds after it, so that the seek has to read;
// answers the time to 'seeked' and to the first frame shown near the target.
window.qvxBenchSeek = async function (fractions, timeoutMs) {
  const video = qvxVideo();
  const duration = video.duration;
  const candidates = fractions.map((f) => Math.floor(f * duration));
  let target = candidates.find((t) => !qvxTouchesBuffered(video, t - 0.5, t + 2));
  const wasBuffered = target === undefined;
  if (wasBuffered) target = candidates[0];
  const before = qvxBuffered(video);
  const from = video.currentTime;
  const frame = qvxFrame(video, (t) => Math.abs(t - target) < 1.5);
  const seeked = new Promise((resolve) =>
    video.addEventListener('seeked', (e) => resolve(e.timeStamp), { once: true }));
  const t0 = performance.now();
  video.currentTime = target;
  const shown = await qvxWithin(timeoutMs, frame, 'frame after the seek to ' + target);
  const done = await qvxWithin(timeoutMs, seeked, 'seeked at ' + target);
  return { from, target, wasBuffered, before, seekFrameMs: shown - t0, seekedMs: done - t0 };
};
