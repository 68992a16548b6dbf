#!/usr/bin/env node
// The driver of player_bench.sh: plays the same media through each proxy in headless
// Chromium, page after page, and writes the figures and a plot of them.
//
//   node player_bench.js CONFIG.json
//
// Each page is a new browser context (no cache, no connection kept from another page), so
// it meets the proxy as a new user's player would. A page plays either the progressive file
// (the element's src) or the HLS master (hls.js), waits until it has played a second, then
// seeks SEEKS times to a position it has not buffered, each time playing on a second.
// Rounds interleave the proxies (the order rotates each round); with kindOrder "mixed" each
// round plays a progressive page and then an HLS page through each proxy, with "apart" all
// progressive rounds come first. The first WARMUP rounds (of each kind) are played and not
// counted. Every wait is bounded by timeoutMs.
//
// Per page it takes from the Chrome DevTools protocol the timing of every media request
// (progressive: the element's requests; HLS: hls.js's segment requests): the first byte is
// receiveHeadersEnd - sendStart, the time from the request sent to the answer's head
// received, and the last byte the time from the request sent to loadingFinished. The
// plotted first byte is that of a page's first media request, the read a new player makes
// first; the JSON also has every request's. From the page it takes the time from the
// address handed over to the first frame composited (requestVideoFrameCallback), and for a
// seek the time to the first frame shown at the target and to 'seeked'.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');

const cfg = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const { chromium } = require(path.join(cfg.browserModules, 'playwright-core'));
const timeout = cfg.timeoutMs;

const PHASES = [
  ['progressive_first_frame', 'progressive MP4: first frame'],
  ['progressive_first_byte', 'progressive MP4: first byte of the first media request'],
  ['progressive_seek', 'progressive MP4: seek (first frame at the target)'],
  ['hls_first_frame', 'HLS (hls.js): first frame'],
  ['hls_seek', 'HLS (hls.js): seek (first frame at the target)'],
];
// Further figures kept in the JSON and printed, not plotted.
const EXTRA = [
  ['progressive_first_byte_all', 'progressive MP4: first byte of every media request'],
  ['progressive_seeked', "progressive MP4: seek to 'seeked'"],
  ['hls_first_byte', 'HLS (hls.js): first byte of a segment request'],
  ['hls_last_byte', 'HLS (hls.js): last byte of a segment request'],
  ['hls_seeked', "HLS (hls.js): seek to 'seeked'"],
  ['resolve', '/resolve (companion only, before the address is handed over)'],
];

function load() {
  return os.loadavg().map((v) => v.toFixed(2)).join(' ');
}

function median(values) {
  const v = values.filter((x) => typeof x === 'number' && isFinite(x)).sort((a, b) => a - b);
  if (!v.length) return null;
  const m = v.length >> 1;
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// A 90% interval of the ratio of two medians, by the bootstrap: each side's samples drawn
// again with replacement, ROUNDS times, from a fixed seed so that a run's figures can be
// recomputed. It shows how far the ratio could move with other draws of the same pages:
// a ratio whose interval spans 1.0 does not tell the two proxies apart.
function ratioInterval(of, to, rounds = 2000) {
  const a = (of || []).filter((x) => typeof x === 'number' && isFinite(x));
  const b = (to || []).filter((x) => typeof x === 'number' && isFinite(x));
  if (a.length < 2 || b.length < 2) return null;
  let seed = 0x9e3779b9;
  const random = () => {  // mulberry32
    seed = (seed + 0x6d2b79f5) >>> 0;
    let t = seed;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const draw = (v) => median(v.map(() => v[Math.floor(random() * v.length)]));
  const ratios = [];
  for (let i = 0; i < rounds; i++) {
    const d = draw(b);
    if (d) ratios.push(draw(a) / d);
  }
  ratios.sort((x, y) => x - y);
  return [ratios[Math.floor(ratios.length * 0.05)], ratios[Math.floor(ratios.length * 0.95)]];
}

function relayAccepts(port) {
  if (!cfg.relayLog || !port) return null;
  const text = fs.readFileSync(cfg.relayLog, 'utf8');
  const needle = 'accept ' + port;
  return text.split('\n').filter((l) => l === needle).length;
}

function within(ms, promise, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(what + ': nothing after ' + ms + ' ms')), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

async function playsPast(page, after) {
  await page.waitForFunction(
    (t) => {
      const v = document.getElementById('video');
      return v.currentTime > t && !v.seeking;
    },
    after,
    { timeout, polling: 20 },
  );
}

// The path of the file a request reads: a /proxy or /hls request's upstream address, or
// the request's own path.
function mediaPath(url) {
  const u = new URL(url);
  const upstream = (u.pathname === '/proxy' || u.pathname === '/hls') && u.searchParams.get('u');
  try {
    return upstream ? new URL(upstream).pathname : u.pathname;
  } catch (_) {
    return u.pathname;
  }
}

// Which requests of a page count as media requests of its kind.
function isMedia(kind, r) {
  if (kind === 'progressive') return r.type === 'Media';
  if (r.type !== 'XHR' && r.type !== 'Fetch') return false;
  return new URL(r.url).pathname !== '/resolve' && !r.path.endsWith('.m3u8');
}

async function runPage(browser, proxy, kind, id) {
  const context = await browser.newContext();
  const requests = new Map();
  const before = relayAccepts(proxy.relayPort);
  try {
    const page = await context.newPage();
    page.on('pageerror', (e) => process.stderr.write('[page exception] ' + e + '\n'));
    const cdp = await context.newCDPSession(page);
    cdp.on('Network.requestWillBeSent', (e) => {
      if (e.redirectResponse) return;
      requests.set(e.requestId, { url: e.request.url, path: mediaPath(e.request.url), type: e.type,
                                  range: e.request.headers.Range || null });
    });
    cdp.on('Network.responseReceived', (e) => {
      const r = requests.get(e.requestId);
      if (!r) return;
      const t = e.response.timing;
      r.status = e.response.status;
      r.reused = e.response.connectionReused;
      if (t) {
        r.firstByteMs = t.receiveHeadersEnd - t.sendStart;
        r.sentAt = t.requestTime * 1000 + t.sendStart;
      }
    });
    cdp.on('Network.dataReceived', (e) => {
      const r = requests.get(e.requestId);
      if (r) r.bytes = (r.bytes || 0) + e.dataLength;
    });
    cdp.on('Network.loadingFinished', (e) => {
      const r = requests.get(e.requestId);
      if (!r) return;
      r.finished = true;
      // The whole answer received, from the request sent (the same clock as the timing's).
      if (typeof r.sentAt === 'number') r.lastByteMs = e.timestamp * 1000 - r.sentAt;
    });
    cdp.on('Network.loadingFailed', (e) => {
      const r = requests.get(e.requestId);
      if (r) r.failed = e.canceled ? 'canceled' : e.errorText;
    });
    await cdp.send('Network.enable');
    await page.goto(cfg.pageUrl, { timeout });

    const entry = kind === 'progressive' ? 'qvxBenchProgressive' : 'qvxBenchHls';
    const src = kind === 'progressive' ? proxy.progressiveSrc : proxy.hlsSrc;
    const started = await within(timeout * 2, page.evaluate(([fn, c]) => window[fn](c), [entry, {
      companion: proxy.companion || null, id, src, timeoutMs: timeout, hlsBufferS: cfg.hlsBufferS,
    }]), kind + ' start');
    await playsPast(page, 1.0);
    const seeks = [];
    for (let k = 0; k < cfg.seeks; k++) {
      const s = await within(timeout * 2, page.evaluate(([f, t]) => window.qvxBenchSeek(f, t),
                                                        [cfg.fractions[kind], timeout]), 'seek');
      seeks.push(s);
      await playsPast(page, s.target + 1.0);
    }
    const state = await page.evaluate(() => ({ errors: window.qvxState.errors,
                                               levels: window.qvxBenchLevels || null }));
    if (state.errors.length) throw new Error('the page saw errors: ' + state.errors.join('; '));
    const media = [...requests.values()].filter((r) => isMedia(kind, r));
    const answered = media.filter((r) => typeof r.firstByteMs === 'number');
    if (!answered.length) throw new Error('no media request was answered');
    return {
      proxy: proxy.name, kind, id, started, seeks,
      hlsLevels: state.levels ? [...new Set(state.levels)] : null,
      mediaRequests: media.map(({ url, sentAt, ...rest }) => rest),
      firstBytes: answered.map((r) => r.firstByteMs),
      upstreamConnections: before === null ? null : relayAccepts(proxy.relayPort) - before,
    };
  } finally {
    await context.close();
  }
}

function fmt(v, digits = 1) {
  return v === null || v === undefined ? '-' : v.toFixed(digits);
}

function pageLine(round, p) {
  const seeks = p.seeks.map((s) => `${s.target}s ${fmt(s.seekFrameMs)}${s.wasBuffered ? '(buffered)' : ''}`);
  return `  round ${round} ${p.kind.padEnd(11)} ${p.proxy.padEnd(15)} first frame ${fmt(p.started.firstFrameMs).padStart(7)} ms` +
    (p.kind === 'progressive'
      ? `  first bytes ${p.firstBytes.map((v) => fmt(v)).join(',')} ms`
      : `  first bytes median ${fmt(median(p.firstBytes))} ms of ${p.firstBytes.length}`) +
    `  seeks ${seeks.join(', ')} ms  upstream connections ${p.upstreamConnections ?? '-'}` +
    `  (load ${os.loadavg()[0].toFixed(2)})`;
}

// The figures of every counted page, per proxy and phase.
function samplesOf(pages) {
  const out = {};
  for (const p of pages) {
    const s = (out[p.proxy] = out[p.proxy] || {});
    const push = (k, v) => { (s[k] = s[k] || []).push(...[].concat(v)); };
    const seekFrames = p.seeks.map((x) => x.seekFrameMs);
    const seekeds = p.seeks.map((x) => x.seekedMs);
    if (p.kind === 'progressive') {
      push('progressive_first_frame', p.started.firstFrameMs);
      push('progressive_first_byte', p.firstBytes[0]);
      push('progressive_first_byte_all', p.firstBytes);
      push('progressive_seek', seekFrames);
      push('progressive_seeked', seekeds);
    } else {
      push('hls_first_frame', p.started.firstFrameMs);
      push('hls_first_byte', p.firstBytes);
      push('hls_last_byte', p.mediaRequests.filter((r) => typeof r.lastByteMs === 'number')
                                           .map((r) => r.lastByteMs));
      push('hls_seek', seekFrames);
      push('hls_seeked', seekeds);
    }
    if (p.started.resolveMs !== null) push('resolve', p.started.resolveMs);
  }
  return out;
}

function chartHtml(result) {
  const proxies = cfg.proxies;
  const colours = ['#1f77b4', '#2ca02c', '#ff7f0e', '#9467bd'];
  const W = 1100, H = 580, left = 70, right = 20, top = 70, bottom = 150;
  const plotW = W - left - right, plotH = H - top - bottom;
  let max = 0;
  for (const [k] of PHASES) {
    for (const pr of proxies) {
      for (const v of result.samples[pr.name][k] || []) max = Math.max(max, v);
    }
  }
  max = Math.ceil(max / 50) * 50 || 50;
  const y = (v) => top + plotH - (v / max) * plotH;
  const groupW = plotW / PHASES.length;
  const barW = (groupW * 0.75) / proxies.length;
  const parts = [];
  for (let t = 0; t <= max; t += max / 10) {
    parts.push(`<line x1="${left}" x2="${W - right}" y1="${y(t)}" y2="${y(t)}" stroke="#ddd"/>`,
               `<text x="${left - 6}" y="${y(t) + 4}" text-anchor="end">${t.toFixed(0)}</text>`);
  }
  PHASES.forEach(([k, label], g) => {
    const x0 = left + g * groupW + groupW * 0.125;
    proxies.forEach((pr, i) => {
      const vals = result.samples[pr.name][k] || [];
      const m = result.medians[pr.name][k];
      const x = x0 + i * barW;
      if (m !== null) {
        parts.push(`<rect x="${x}" y="${y(m)}" width="${barW - 4}" height="${top + plotH - y(m)}" fill="${colours[i]}" opacity="0.75"/>`,
                   `<text x="${x + (barW - 4) / 2}" y="${y(m) - 5}" text-anchor="middle" font-weight="bold">${m.toFixed(0)}</text>`);
      }
      vals.forEach((v, j) => {
        const jitter = ((j % 5) - 2) * ((barW - 10) / 10);
        parts.push(`<circle cx="${x + (barW - 4) / 2 + jitter}" cy="${y(v)}" r="2.2" fill="#222" opacity="0.6"/>`);
      });
    });
    const words = label.split(': ');
    const r = result.ratios[k];
    words.push(r === null ? '' : `${cfg.ratioOf}/${cfg.ratioTo} ${r.toFixed(2)}`);
    const rh = result.sameHead ? result.sameHead.ratios[k] : null;
    if (rh !== null) words.push(`to the same head ${rh.toFixed(2)}`);
    words.forEach((w, li) => parts.push(
      `<text x="${left + g * groupW + groupW / 2}" y="${top + plotH + 20 + li * 16}" text-anchor="middle"${li === 2 ? ' font-weight="bold"' : ''}>${w}</text>`));
  });
  proxies.forEach((pr, i) => {
    const x = left + i * Math.floor((W - left - right) / proxies.length);
    parts.push(`<rect x="${x}" y="${H - 40}" width="14" height="14" fill="${colours[i]}" opacity="0.75"/>`,
               `<text x="${x + 20}" y="${H - 28}">${pr.label}</text>`);
  });
  const m = result.machine;
  parts.push(`<text x="${left}" y="28" font-size="16" font-weight="bold">Headless Chromium, ${cfg.rttMs} ms round trip to an HTTPS upstream: medians (bars), samples (dots), ms</text>`,
             `<text x="${left}" y="50">${cfg.pages} pages and ${cfg.pages * cfg.seeks} seeks per proxy and kind; ${m.cores} cores, load ${m.loadBefore} before, ${m.loadAfter} after; ${m.binary}; nginx ${cfg.proxyWorkers} worker(s); kinds ${cfg.kindOrder}</text>`,
             `<text x="14" y="${top + plotH / 2}" transform="rotate(-90 14 ${top + plotH / 2})" text-anchor="middle">ms (lower is better)</text>`);
  return `<!DOCTYPE html><html><body style="margin:0;background:#fff">
<svg id="chart" xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" font-family="sans-serif" font-size="12">
<rect width="${W}" height="${H}" fill="#fff"/>${parts.join('\n')}</svg></body></html>`;
}

async function main() {
  const args = ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
                '--no-first-run', '--autoplay-policy=no-user-gesture-required'];
  if (cfg.noSandbox) args.push('--no-sandbox');
  const browser = await chromium.launch({ executablePath: cfg.chromium, headless: true, args });
  const loadBefore = cfg.loadBefore || load();
  const pages = [];
  try {
    // mixed: each round plays both kinds; apart: every round of one kind, then the other.
    const rounds = [...Array(cfg.warmup + cfg.pages).keys()];
    const kinds = ['progressive', 'hls'];
    const steps = cfg.kindOrder === 'apart'
      ? kinds.flatMap((kind) => rounds.map((r) => [r, kind]))
      : rounds.flatMap((r) => kinds.map((kind) => [r, kind]));
    for (const [r, kind] of steps) {
      const counted = r >= cfg.warmup;
      const order = cfg.proxies.map((_, i) => cfg.proxies[(i + r) % cfg.proxies.length]);
      for (const proxy of order) {
        const id = 'pb' + r + kind[0];
        const p = await runPage(browser, proxy, kind, id);
        p.round = counted ? r - cfg.warmup + 1 : 0;
        console.log(pageLine(counted ? p.round : 'warm-up', p));
        if (counted) pages.push(p);
      }
    }

    const samples = samplesOf(pages);
    const medians = {};
    for (const pr of cfg.proxies) {
      medians[pr.name] = {};
      for (const [k] of PHASES.concat(EXTRA)) medians[pr.name][k] = median(samples[pr.name][k] || []);
    }
    const ratiosTo = (to) => {
      const out = {};
      for (const [k] of PHASES.concat(EXTRA)) {
        const c = medians[cfg.ratioOf][k], b = medians[to][k];
        out[k] = c !== null && b ? c / b : null;
      }
      return out;
    };
    const intervalsTo = (to) => {
      const out = {};
      for (const [k] of PHASES.concat(EXTRA)) out[k] = ratioInterval(samples[cfg.ratioOf][k], samples[to][k]);
      return out;
    };
    const ratios = ratiosTo(cfg.ratioTo);
    const ratioIntervals = intervalsTo(cfg.ratioTo);
    // The same ratios against the peer whose answers carry the companion's head lines: what
    // is left of a difference when both heads are the same.
    const head = cfg.sameHeadTo || null;
    const sameHead = head ? { of: cfg.ratioOf + ' / ' + head, ratios: ratiosTo(head), ratioIntervals: intervalsTo(head) } : null;
    const buffered = pages.flatMap((p) => p.seeks).filter((s) => s.wasBuffered).length;
    const result = {
      machine: { cores: cfg.cores, loadBefore, loadAfter: load(), binary: cfg.binary,
                 chromium: browser.version(), when: new Date().toISOString() },
      setup: { rttMs: cfg.rttMs, pages: cfg.pages, seeksPerPage: cfg.seeks, warmupRounds: cfg.warmup,
               kindOrder: cfg.kindOrder, proxyWorkers: cfg.proxyWorkers, hlsBufferS: cfg.hlsBufferS,
               media: cfg.media, proxies: cfg.proxies.map((p) => ({ name: p.name, label: p.label })),
               ratio: cfg.ratioOf + ' / ' + cfg.ratioTo, seeksOnBufferedTargets: buffered },
      medians, ratios, ratioIntervals, sameHead, samples, pages,
    };
    fs.mkdirSync(path.dirname(cfg.outJson), { recursive: true });
    fs.writeFileSync(cfg.outJson, JSON.stringify(result, null, 1) + '\n');

    const chart = await browser.newPage({ viewport: { width: 1100, height: 580 } });
    await chart.setContent(chartHtml(result));
    await chart.locator('#chart').screenshot({ path: cfg.outPng });
    await chart.close();

    console.log();
    console.log(`medians of ${cfg.pages} pages and ${cfg.pages * cfg.seeks} seeks per proxy and kind` +
                ` (${cfg.cores} cores; load average ${loadBefore} before, ${result.machine.loadAfter} now):`);
    const names = cfg.proxies.map((p) => p.name);
    const width = Math.max(12, ...names.map((n) => n.length + 2));
    const ratioText = (r, iv) => (r === null ? '-' : r.toFixed(2)) +
                                 (iv ? ` (${iv[0].toFixed(2)}-${iv[1].toFixed(2)})` : '');
    const firstTitle = `${cfg.ratioOf}/${cfg.ratioTo} (90% interval)`;
    console.log('  ' + 'phase'.padEnd(62) + names.map((n) => n.padStart(width)).join('') +
                '   ' + firstTitle +
                (sameHead ? `   ${cfg.ratioOf}/${head} (90% interval)` : ''));
    for (const [k, label] of PHASES.concat(EXTRA)) {
      const first = ratioText(ratios[k], ratioIntervals[k]);
      console.log('  ' + label.padEnd(62) + names.map((n) => (fmt(medians[n][k]) + ' ms').padStart(width)).join('') +
                  '   ' + (sameHead ? first.padEnd(firstTitle.length) +
                                       '   ' + ratioText(sameHead.ratios[k], sameHead.ratioIntervals[k])
                                     : first));
    }
    if (buffered) console.log(`  note: ${buffered} seeks found every candidate target already buffered`);
    console.log(`figures: ${cfg.outJson}\nplot:    ${cfg.outPng}`);
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error('error: ' + (e && e.stack ? e.stack : e));
  process.exitCode = 1;
});
