// The player side of the playback checks: each entry point asks the companion's /resolve
// for the test video, starts one way of playing it in the page's <video> element and
// answers what it did. The Node driver (play.js) calls these through page.evaluate and
// then waits on the element's currentTime.
'use strict';

window.qvxState = { errors: [], hlsEvents: [], levelSwitched: null };

function qvxVideo() {
  return document.getElementById('video');
}

function qvxWatchErrors(video) {
  video.addEventListener('error', () => {
    const e = video.error;
    window.qvxState.errors.push('media error ' + (e ? e.code + ' ' + e.message : '?'));
  });
}

async function qvxResolve(companion, id) {
  const r = await fetch(companion + '/resolve?v=' + encodeURIComponent(id));
  const body = await r.json();
  if (r.status !== 200 || body.ok !== true) {
    throw new Error('resolve answered ' + r.status + ': ' + JSON.stringify(body));
  }
  return body;
}

function qvxProxyUrl(companion, upstream) {
  return companion + '/proxy?u=' + encodeURIComponent(upstream);
}

function qvxBuffered(video) {
  const out = [];
  for (let i = 0; i < video.buffered.length; i++) {
    out.push([video.buffered.start(i), video.buffered.end(i)]);
  }
  return out;
}

// 1. A progressive file through /proxy, given to the element as its src.
window.qvxProgressive = async function (companion, id) {
  const record = await qvxResolve(companion, id);
  const video = qvxVideo();
  qvxWatchErrors(video);
  video.muted = true;
  video.preload = 'auto';
  video.src = qvxProxyUrl(companion, record.progressive.url);
  await video.play();
  return { src: video.src, duration: video.duration, recordDuration: record.duration };
};

// 1b. Any address given to the element as its src.
window.qvxPlaySrc = async function (src) {
  const video = qvxVideo();
  qvxWatchErrors(video);
  video.muted = true;
  video.preload = 'auto';
  video.src = src;
  await video.play();
  return { src: video.src, duration: video.duration };
};

// 2. The HLS master through /hls with hls.js; resolves once the master is parsed.
window.qvxHls = async function (companion, id) {
  const record = await qvxResolve(companion, id);
  if (!window.Hls || !Hls.isSupported()) {
    throw new Error('hls.js not loaded or not supported');
  }
  const video = qvxVideo();
  qvxWatchErrors(video);
  video.muted = true;
  const hls = new Hls({ enableWorker: true, startLevel: 0 });
  window.qvxHlsPlayer = hls;
  hls.on(Hls.Events.ERROR, (_, data) => {
    const text = 'hls ' + (data.fatal ? 'fatal ' : '') + data.type + ' ' + data.details;
    window.qvxState.hlsEvents.push(text);
    if (data.fatal) window.qvxState.errors.push(text);
  });
  hls.on(Hls.Events.LEVEL_SWITCHED, (_, data) => {
    window.qvxState.hlsEvents.push('switched ' + data.level);
    window.qvxState.levelSwitched = data.level;
  });
  const parsed = new Promise((resolve, reject) => {
    hls.on(Hls.Events.MANIFEST_PARSED, (_, data) => resolve(data));
    hls.on(Hls.Events.ERROR, (_, data) => { if (data.fatal) reject(new Error(data.details)); });
  });
  hls.loadSource(record.hls);
  hls.attachMedia(video);
  const data = await parsed;
  await video.play();
  return {
    hls: record.hls,
    levels: data.levels.map((l) => ({ height: l.height, url: l.url[0] || l.url })),
  };
};

// Asks hls.js for the other rendition; answers its index.
window.qvxHlsSwitch = function () {
  const hls = window.qvxHlsPlayer;
  const next = (hls.currentLevel + 1) % hls.levels.length;
  hls.currentLevel = next;
  return next;
};

async function qvxFetchRange(companion, upstream, start, endExclusive) {
  const range = 'bytes=' + start + '-' + (endExclusive - 1);
  const r = await fetch(qvxProxyUrl(companion, upstream), { headers: { Range: range } });
  const bytes = await r.arrayBuffer();
  return {
    range: range,
    status: r.status,
    contentRange: r.headers.get('Content-Range'),
    length: bytes.byteLength,
    bytes: bytes,
  };
}

function qvxAppend(sourceBuffer, bytes) {
  return new Promise((resolve, reject) => {
    sourceBuffer.addEventListener('updateend', resolve, { once: true });
    sourceBuffer.addEventListener('error', () => reject(new Error('append failed')), { once: true });
    sourceBuffer.appendBuffer(bytes);
  });
}

// 3. The first `count` segments of the video-only fragmented file, found through /index
// and read as byte ranges through /proxy, appended to a MediaSource.
window.qvxMse = async function (companion, id, count) {
  const record = await qvxResolve(companion, id);
  const upstream = record.video.url;
  const mime = 'video/mp4; codecs="' + record.video.vcodec + '"';
  const supported = MediaSource.isTypeSupported(mime);
  if (!supported) throw new Error('not supported: ' + mime);

  const r = await fetch(companion + '/index?u=' + encodeURIComponent(upstream));
  const index = await r.json();
  if (r.status !== 200 || index.ok !== true) {
    throw new Error('index answered ' + r.status + ': ' + JSON.stringify(index));
  }
  if (index.segments.length <= count) throw new Error('too few segments: ' + index.segments.length);

  const video = qvxVideo();
  qvxWatchErrors(video);
  video.muted = true;
  const ms = new MediaSource();
  const opened = new Promise((resolve) => ms.addEventListener('sourceopen', resolve, { once: true }));
  video.src = URL.createObjectURL(ms);
  await opened;
  const sb = ms.addSourceBuffer(mime);

  const fetches = [];
  const ranges = [[0, index.initEnd]];
  for (let i = 0; i < count; i++) ranges.push([index.segments[i][1], index.segments[i + 1][1]]);
  for (const [start, end] of ranges) {
    const f = await qvxFetchRange(companion, upstream, start, end);
    fetches.push({ range: f.range, status: f.status, contentRange: f.contentRange, length: f.length });
    await qvxAppend(sb, f.bytes);
  }
  ms.endOfStream();
  await video.play();
  return { mime: mime, supported: supported, index: index, fetches: fetches,
           buffered: qvxBuffered(video) };
};

window.qvxSnapshot = function () {
  const video = qvxVideo();
  return {
    currentTime: video.currentTime,
    paused: video.paused,
    seeking: video.seeking,
    readyState: video.readyState,
    networkState: video.networkState,
    buffered: qvxBuffered(video),
    errors: window.qvxState.errors,
    hlsEvents: window.qvxState.hlsEvents,
  };
};
