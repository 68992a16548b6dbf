#!/usr/bin/env node
// Plays media through the companion in Chromium and reports what happened.
//
//   node play.js '<json>'
//
// The JSON names: check ("progressive", "hls", "mse" or "seeks": then also src, the address
// to play, and seeks, the fractions of the duration to seek to), pageUrl (player.html as served
// from loopback), companion (the companion's base URL), id (the video id to resolve),
// profileDir (a fresh directory for the browser profile), chromium (the executable) and
// timeoutMs (the limit of each wait). The last line of standard output is one JSON object:
// {"ok": true, ...what the check measured...} or {"ok": false, "error": ..., "snapshot": ...}.
// Every request the page made is listed under "requests".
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

async function main() {
  const context = await chromium.launchPersistentContext(cfg.profileDir, {
    executablePath: cfg.chromium || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--no-first-run'],
  });
  const requests = [];
  let result;
  let page;
  try {
    page = context.pages()[0] || (await context.newPage());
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
  process.stdout.write(JSON.stringify(result) + '\n');
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ ok: false, error: String(e && e.stack ? e.stack : e) }) + '\n');
  process.exitCode = 1;
});
