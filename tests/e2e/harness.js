'use strict';
// Shared set-up of the page tests: a static server for web/ on 127.0.0.1, headless Chromium through
// playwright-core, a fake shell bridge, and helpers to wait on the page without fixed sleeps.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const WEB = path.join(ROOT, 'web');
const SHOTS = path.join(ROOT, 'build-artifacts', 'screenshots');
const CHROMIUM = '/usr/bin/chromium';
const WAIT_MS = 20000;

function loadPlaywright() {
  try {
    return require('playwright-core');
  } catch (e) {
    throw new Error('playwright-core is not installed (' + e.message + '): run scripts/setup from the repository root', { cause: e });
  }
}

function checkTools() {
  const pw = loadPlaywright();
  if (!fs.existsSync(CHROMIUM)) {
    throw new Error(CHROMIUM + ' is missing: run scripts/setup (it installs Debian\'s chromium)');
  }
  return pw;
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

// Serves exactly the files of web/ (or of `dir`), like the shell's embedded page; nothing else.
function startServer(dir) {
  const root = dir || WEB;
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const name = url.pathname === '/' ? '/index.html' : url.pathname;
    const file = path.join(root, path.normalize(name));
    if (!file.startsWith(root + path.sep) || !TYPES[path.extname(file)] || !fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)], 'cache-control': 'no-store' });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: 'http://127.0.0.1:' + port + '/index.html', origin: 'http://127.0.0.1:' + port, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

// One browser per test file. launch() gives every run a fresh, throw-away profile directory.
async function startBrowser() {
  const { chromium } = checkTools();
  return chromium.launch({
    headless: true,
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// The fake shell: exactly the `window.quilvo` shape of docs/ARCHITECTURE.md, recording every call.
// `replies` maps a command to its answer; { reject: text } makes it fail; `hold` lists commands whose
// answers wait until the test releases them with `release(page, command, value)`.
function fakeBridge(config) {
  const cfg = config;
  const calls = [];
  const progress = [];
  const listeners = {};
  const held = {};
  const replies = cfg.replies || {};
  window.__fake = {
    calls, progress, listeners, held, replies,
    hold: new Set(cfg.hold || []),
    emit(record) {
      for (const h of listeners['download-updated'] || []) h({ event: 'download-updated', payload: JSON.parse(JSON.stringify(record)) });
    },
    release(cmd, value, isError) {
      const q = held[cmd] || [];
      const next = q.shift();
      if (next) (isError ? next.reject : next.resolve)(value);
      return !!next;
    },
  };
  window.quilvo = {
    invoke(cmd, args) {
      calls.push({ cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
      if (window.__fake.hold.has(cmd)) {
        return new Promise((resolve, reject) => { (held[cmd] = held[cmd] || []).push({ resolve, reject }); });
      }
      let r = Object.prototype.hasOwnProperty.call(replies, cmd) ? replies[cmd] : null;
      // { sequence: [a, b] } answers a, then b for every later call.
      if (r && typeof r === 'object' && Array.isArray(r.sequence)) r = r.sequence.length > 1 ? r.sequence.shift() : r.sequence[0];
      if (r && typeof r === 'object' && 'reject' in r) return Promise.reject(r.reject);
      return Promise.resolve(JSON.parse(JSON.stringify(r === undefined ? null : r)));
    },
    listen(event, handler) {
      (listeners[event] = listeners[event] || []).push(handler);
      return Promise.resolve(() => {
        listeners[event] = listeners[event].filter((h) => h !== handler);
      });
    },
    window: {
      setProgress(state, percent) {
        progress.push([state, percent]);
        return Promise.resolve();
      },
    },
  };
}

// Opens the page in a fresh context. Options: bridge (fake bridge config) or none for the demo backend;
// time (the page clock starts paused at that instant); viewport; grantClipboard; firstState ({ state,
// interfaces }, served inside the document as the shell does).
// One static server and one browser for a whole test file, started before its first test and closed
// after its last; returns the file's page opener.
function usePageHost() {
  const { before, after } = require('node:test');
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await startBrowser();
  });
  after(async () => {
    if (browser) await browser.close();
    if (server) await server.close();
  });
  return (opts) => openPage(browser, server, opts);
}

// The document as the shell serves it with the page's first state: a JSON data block before the last
// </body>, every "<" in it written as \u003c.
function withFirstState(html, first) {
  const at = html.lastIndexOf('</body>');
  const block = '<script type="application/json" id="first-state">' + JSON.stringify(first).replace(/</g, '\\u003c') + '</script>\n';
  return html.slice(0, at) + block + html.slice(at);
}

async function openPage(browser, server, opts) {
  const o = opts || {};
  const context = await browser.newContext({ viewport: o.viewport || { width: 1120, height: 780 }, locale: 'es-ES', timezoneId: 'Europe/Madrid' });
  if (o.grantClipboard) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
  const outside = [];
  // The page must never reach anything but its own origin.
  await context.route('**/*', async (route) => {
    const u = route.request().url();
    if (o.firstState && u === server.url) {
      const response = await route.fetch();
      return route.fulfill({ response, body: withFirstState(await response.text(), o.firstState) });
    }
    if (u.startsWith(server.origin + '/') || u.startsWith('data:')) return route.continue();
    outside.push(u);
    return route.abort();
  });
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e && e.stack ? e.stack : e)));
  page.on('dialog', (d) => (o.onDialog ? o.onDialog(d) : d.dismiss()));
  const start = o.time !== undefined ? o.time : new Date('2025-03-14T10:00:00+01:00').getTime();
  // The installed clock runs in real time until the pause, and pausing in its past fails: a loaded
  // machine can take over a second between the two calls, so it starts a minute early. No page is
  // loaded yet, so nothing sees the minute pass.
  await page.clock.install({ time: start - 60000 });
  await page.clock.pauseAt(start + 1000);
  if (o.bridge) await page.addInitScript(fakeBridge, o.bridge);
  if (o.storage) {
    await page.addInitScript((entries) => {
      for (const [k, v] of entries) window.localStorage.setItem(k, v);
    }, Object.entries(o.storage));
  }
  await page.goto(server.url);
  await page.waitForSelector('#filterChips .chip', { state: 'attached' });
  const close = async () => {
    await context.close();
    assert.deepEqual(errors, [], 'the page raised errors');
    assert.deepEqual(outside, [], 'the page tried to reach other origins');
  };
  return { page, context, errors, close };
}

// Waits until the page has registered for "download-updated" with the fake bridge, then gives the
// opened page `emit(record)`, which pushes one record to it. Returns the same object.
async function listening(s) {
  await until(s.page, () => (window.__fake.listeners['download-updated'] || []).length === 1, null, 'event registration');
  s.emit = (rec) => s.page.evaluate((r) => window.__fake.emit(r), rec);
  return s;
}

// Waits until fn (run in the page) returns something truthy; returns that value.
async function until(page, fn, arg, what) {
  try {
    const handle = await page.waitForFunction(fn, arg, { polling: 50, timeout: WAIT_MS });
    return handle.jsonValue();
  } catch (e) {
    throw new Error('timed out waiting for ' + (what || fn.toString()) + ': ' + e.message, { cause: e });
  }
}

async function toasts(page) {
  return page.$$eval('#toasts .toast', (els) => els.map((e) => ({ text: e.querySelector('span').textContent, kind: e.className })));
}

async function waitToast(page, text) {
  return until(page, (t) => Array.from(document.querySelectorAll('#toasts .toast > span:first-child'))
    .some((s) => s.textContent === t), text, 'toast "' + text + '"');
}

async function calls(page, cmd) {
  const all = await page.evaluate(() => window.__fake.calls);
  return cmd ? all.filter((c) => c.cmd === cmd) : all;
}

// Resolves after the page's next rendering update. Scroll events are not dispatched when a scroll offset
// changes but in that update, so one queued earlier (a scrollIntoView, or a list clamping its offset after a
// row went away) can otherwise land after the test's next action. Resize observations run later in the same
// update than the scroll events, and unlike requestAnimationFrame they keep working under the paused clock.
async function nextFrame(page) {
  const token = await page.evaluate(() => {
    const t = (window.__frameToken || 0) + 1;
    window.__frameToken = t;
    const ro = new ResizeObserver(() => { ro.disconnect(); window.__frameDone = t; });
    ro.observe(document.documentElement);
    return t;
  });
  await until(page, (t) => window.__frameDone >= t, token, 'the next rendering update');
}

// A right click at (dx, dy) inside the element, once every scroll event still pending (from any scroller,
// not just the document) has been delivered: arriving after the menu opened, it would close it again.
async function rightClick(page, selector, dx, dy) {
  await page.$eval(selector, (el) => el.scrollIntoView({ block: 'nearest' }));
  await nextFrame(page);
  const pt = await page.$eval(selector, (el, off) => {
    const r = el.getBoundingClientRect();
    return { x: r.left + off[0], y: r.top + off[1] };
  }, [dx === undefined ? 20 : dx, dy === undefined ? 10 : dy]);
  await page.mouse.click(pt.x, pt.y, { button: 'right' });
}

async function screenshot(page, name, opts) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot(Object.assign({ path: path.join(SHOTS, name + '.png'), animations: 'disabled', caret: 'hide' }, opts || {}));
}

// A DownloadInfo with every key, for the fake bridge; fields override the defaults.
function info(fields) {
  return Object.assign({
    id: 'd1', url: 'https://files.example.test/archive.tar.gz', filename: 'archive.tar.gz',
    dest_path: '/home/user/Downloads/archive.tar.gz', total: null, received: 0, speed_bps: 0,
    segments: 1, connections: 1, max_connections: null, max_speed_kbps: null, interface: null,
    bound_iface: null, bound_ifaces: [], seg_progress: [], state: 'queued', error: null,
    created_at: 1741942800, completed_at: null, sha256: null, expected_sha256: null, hash_valid: null,
    hashing: false, src_ips: [], iface_speeds: [], iface_avg_speeds: [], range_fallback: false,
  }, fields);
}

function snapshot(downloads, extra) {
  return Object.assign({
    downloads: downloads || [],
    proxy: null,
    settings: { max_connections: 4, max_speed_kbps: 0, interface: null, resume_on_start: false, max_auto_resume: 3 },
    default_dir: '/home/user/Downloads',
  }, extra);
}

module.exports = {
  assert, startServer, startBrowser, openPage, usePageHost, listening, until, toasts, waitToast, calls, rightClick, screenshot, info, snapshot, SHOTS,
};
