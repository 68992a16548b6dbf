#!/usr/bin/env node
// Plays media through the companion in Chromium and reports what happened.
//
//   node play.js '<json>'
//
// The JSON names: check ("progressive", "hls", "mse", "fetch" or "seeks": then also src, the
// address to play, and seeks, the fractions of the duration to seek to), pageUrl (player.html
// as served from loopback, or a page of an extension), companion (the companion's base URL), id
// (the video id to resolve), profileDir (a fresh directory for the browser profile), chromium
// (the executable) and timeoutMs (the limit of each wait). The last line of standard output
// is one JSON object: {"ok": true, ...what the check measured...} or {"ok": false, "error":
// ..., "snapshot": ...}. Every request the page made is listed under "requests".
//
// For the browser's local-network rules, optionally: publicPagePort (the browser counts the
// page server 127.0.0.1:<port> as a public address, so that the page's requests to the
// companion cross into loopback), loopbackPermission ("granted" or "denied": set for the
// page's origin through the DevTools protocol before the page loads; absent: not set), and
// extensionDir (an unpacked extension to load). The check "fetch" fetches the companion's
// path cfg.path from the page. With publicPagePort, "blocked" lists the page's requests that
// the browser failed with a CORS error of its own: {url, corsError}.
'use strict';

const { chromium } = require('playwright-core');

const cfg = JSON.parse(process.argv[2]);
const timeout = cfg.timeoutMs || 20000;

function now() {
  return Date.now() / 1000;
}

// Waits until the element's currentTime passes `after` and it is not seeking.
async function playsPast(page, after) {
  await page.waitForFunction(
    (t) => {
      const v = document.getElementById('video');
      return v.currentTime > t && !v.seeking;
    },
    after,
    { timeout, polling: 50 },
  );
  return page.evaluate(() => window.qvxSnapshot());
}

// As playsPast, but fails as soon as the element reports a media error.
async function playsOnPast(page, after) {
  await page.waitForFunction(
    (t) => {
      const v = document.getElementById('video');
      if (v.error) throw new Error('media error ' + v.error.code + ' ' + v.error.message);
      return v.currentTime > t && !v.seeking;
    },
    after,
    { timeout, polling: 50 },
  );
  return page.evaluate(() => window.qvxSnapshot());
}

const checks = {
  async progressive(page) {
    const started = await page.evaluate(([c, id]) => window.qvxProgressive(c, id),
                                        [cfg.companion, cfg.id]);
    const first = await playsPast(page, 1.0);
    const duration = await page.evaluate(() => document.getElementById('video').duration);
    const target = Math.floor(duration * 0.75);
    const seekWall = now();
    const before = await page.evaluate((t) => {
      const v = document.getElementById('video');
      const snapshot = window.qvxSnapshot();
      v.currentTime = t;
      return snapshot;
    }, target);
    const after = await playsPast(page, target + 1.0);
    return { started, first, duration, target, seekWall, before, after };
  },

  async hls(page) {
    const started = await page.evaluate(([c, id]) => window.qvxHls(c, id),
                                        [cfg.companion, cfg.id]);
    const first = await playsPast(page, 1.0);
    const firstLevel = await page.evaluate(() => window.qvxHlsPlayer.currentLevel);
    const switchedTo = await page.evaluate(() => window.qvxHlsSwitch());
    await page.waitForFunction((l) => window.qvxState.levelSwitched === l, switchedTo,
                               { timeout, polling: 50 });
    const atSwitch = await page.evaluate(() => window.qvxSnapshot());
    const after = await playsPast(page, atSwitch.currentTime + 1.0);
    return { started, first, firstLevel, switchedTo, atSwitch, after };
  },

  async fetch(page) {
    const fetched = await page.evaluate(async (url) => {
      try {
        const r = await fetch(url, { cache: 'no-store' });
        return { status: r.status, body: await r.text() };
      } catch (e) {
        return { error: String(e) };
      }
    }, cfg.companion + cfg.path);
    return { origin: await page.evaluate(() => window.location.origin), fetched };
  },

  // Plays cfg.src (any address) in the element and seeks to each fraction of cfg.seeks in
  // turn, each time until playback has gone on 1 s past the target. A media error ends the
  // check at once.
  async seeks(page) {
    const started = await page.evaluate((src) => window.qvxPlaySrc(src), cfg.src);
    const t0 = now();
    const first = await playsOnPast(page, 1.0);
    const firstS = now() - t0;
    const duration = await page.evaluate(() => document.getElementById('video').duration);
    const done = [];
    for (const fraction of cfg.seeks) {
      const target = Math.floor(duration * fraction);
      const seekWall = now();
      await page.evaluate((t) => { document.getElementById('video').currentTime = t; }, target);
      const after = await playsOnPast(page, target + 1.0);
      done.push({ target, seconds: now() - seekWall, currentTime: after.currentTime,
                  errors: after.errors });
    }
    const last = await page.evaluate(() => window.qvxSnapshot());
    return { started, first, firstS, duration, seeks: done, last };
  },

  async mse(page) {
    const started = await page.evaluate(([c, id, n]) => window.qvxMse(c, id, n),
                                        [cfg.companion, cfg.id, cfg.segments || 3]);
    const first = await playsPast(page, 1.0);
    return { started, first };
  },
};

// The page's requests that the browser itself failed with a CORS error (the local-network
// rules report theirs as one), as the DevTools protocol's Network events tell them.
async function watchBlocked(context, page) {
  const blocked = [];
  const urls = new Map();
  const session = await context.newCDPSession(page);
  session.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, e.request.url));
  session.on('Network.loadingFailed', (e) => {
    if (e.corsErrorStatus) {
      blocked.push({ url: urls.get(e.requestId), corsError: e.corsErrorStatus.corsError });
    }
  });
  await session.send('Network.enable');
  return blocked;
}

async function main() {
  const args = ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
                '--disable-component-update', '--no-first-run'];
  if (cfg.publicPagePort) {
    args.push('--ip-address-space-overrides=127.0.0.1:' + cfg.publicPagePort + '=public');
  }
  if (cfg.extensionDir) {
    args.push('--disable-extensions-except=' + cfg.extensionDir,
              '--load-extension=' + cfg.extensionDir);
  }
  const context = await chromium.launchPersistentContext(cfg.profileDir, {
    executablePath: cfg.chromium || '/usr/bin/chromium',
    headless: true,
    ignoreDefaultArgs: cfg.extensionDir ? ['--disable-extensions'] : [],
    args,
  });
  const requests = [];
  let blocked;
  let result;
  let page;
  try {
    if (cfg.extensionDir) {
      // The extension is ready once its service worker runs.
      context.serviceWorkers()[0] || (await context.waitForEvent('serviceworker', { timeout }));
    }
    if (cfg.loopbackPermission) {
      const browser = await context.browser().newBrowserCDPSession();
      await browser.send('Browser.setPermission', {
        permission: { name: 'loopback-network' },
        setting: cfg.loopbackPermission,
        origin: new URL(cfg.pageUrl).origin,
      });
    }
    page = context.pages()[0] || (await context.newPage());
    if (cfg.publicPagePort) blocked = await watchBlocked(context, page);
    page.on('request', (r) => requests.push({ url: r.url(), type: r.resourceType(),
                                              method: r.method() }));
    page.on('console', (m) => process.stderr.write('[page ' + m.type() + '] ' + m.text() + '\n'));
    page.on('pageerror', (e) => process.stderr.write('[page exception] ' + e + '\n'));
    await page.goto(cfg.pageUrl, { timeout });
    result = { ok: true, ...(await checks[cfg.check](page)) };
  } catch (e) {
    let snapshot = null;
    try {
      snapshot = await page.evaluate(() => window.qvxSnapshot());
    } catch (_) { /* the page may be gone */ }
    result = { ok: false, error: String(e && e.stack ? e.stack : e), snapshot };
  } finally {
    await context.close();
  }
  result.requests = requests;
  if (blocked) result.blocked = blocked;
  process.stdout.write(JSON.stringify(result) + '\n');
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ ok: false, error: String(e && e.stack ? e.stack : e) }) + '\n');
  process.exitCode = 1;
});
