#!/usr/bin/env node
// Starts the companion the way the browser extension does: Chromium loads an unpacked
// extension, whose service worker opens a native-messaging connection to the host and then
// reads the companion's /health over loopback.
//
//   node native_launch.js '<json>'
//
// The JSON names: extensionDir (the unpacked extension), profileDir (the browser's
// user-data folder, XDG_CONFIG_HOME/chromium for the per-user manifests to be found),
// host (the native-messaging host name), healthUrl, chromium (the executable) and timeoutMs
// (the limit of each wait). The browser inherits this process's environment (HOME,
// XDG_CONFIG_HOME, and what the host then inherits from the browser).
//
// The last line of standard output is one JSON object: {"ok": true, "id": the extension id
// as the browser derived it, "disconnect": the browser's message when the host's connection
// ended, "health": {"status", "body"} or null, "healthError": the last failed read}, or
// {"ok": false, "error": ...}.
'use strict';

const { chromium } = require('playwright-core');

const cfg = JSON.parse(process.argv[2]);
const timeout = cfg.timeoutMs || 20000;

// Runs in the extension's service worker.
async function connectAndReadHealth({ host, healthUrl, timeoutMs }) {
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const port = chrome.runtime.connectNative(host);
  const disconnect = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), timeoutMs);
    port.onDisconnect.addListener(() => {
      clearTimeout(timer);
      const err = chrome.runtime.lastError;
      resolve(err ? err.message : '');
    });
  });
  let health = null;
  let healthError = null;
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    try {
      const r = await fetch(healthUrl, { cache: 'no-store' });
      health = { status: r.status, body: await r.text() };
      break;
    } catch (e) {
      healthError = String(e);
      await sleep(100);
    }
  }
  return { id: chrome.runtime.id, disconnect, health, healthError };
}

async function main() {
  const context = await chromium.launchPersistentContext(cfg.profileDir, {
    executablePath: cfg.chromium || '/usr/bin/chromium',
    headless: true,
    ignoreDefaultArgs: ['--disable-extensions'],
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--no-first-run',
           '--disable-extensions-except=' + cfg.extensionDir,
           '--load-extension=' + cfg.extensionDir],
    timeout,
  });
  let result;
  try {
    const worker = context.serviceWorkers()[0] ||
      (await context.waitForEvent('serviceworker', { timeout }));
    const seen = await worker.evaluate(connectAndReadHealth, {
      host: cfg.host, healthUrl: cfg.healthUrl, timeoutMs: timeout,
    });
    result = { ok: true, ...seen };
  } catch (e) {
    result = { ok: false, error: String(e && e.stack ? e.stack : e) };
  } finally {
    await context.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ ok: false, error: String(e && e.stack ? e.stack : e) }) + '\n');
  process.exitCode = 1;
});
