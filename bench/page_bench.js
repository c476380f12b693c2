'use strict';
// The page under load: Debian's Chromium, a fake shell bridge with many downloads of which some run,
// each running one sending its "download-updated" record every 300 ms as the engine's sampler does.
// Measures the renderer's CPU over a quiet window, then how long the page takes to answer clicks while
// the load goes on. Prints one line of JSON per run; `--table` prints the README's table rows.
//
//   node bench/page_bench.js [--downloads 1000] [--running 100] [--seconds 20] [--web DIR]
//                            [--viewport 1280x800] [--clicks 5]

const path = require('node:path');
const { startServer, startBrowser } = require('../tests/e2e/harness');

function options(argv) {
  const o = { downloads: 1000, running: 100, seconds: 20, web: null, viewport: '1280x800', clicks: 5, warmup: 4 };
  for (let i = 2; i < argv.length; i++) {
    const key = argv[i].replace(/^--/, '');
    if (!(key in o)) throw new Error('unknown option ' + argv[i]);
    const v = argv[++i];
    o[key] = typeof o[key] === 'number' ? Number(v) : v;
  }
  const [w, h] = o.viewport.split('x').map(Number);
  o.width = w;
  o.height = h;
  return o;
}

// Runs in the page before its scripts: window.quilvo of the shell's shape, answering from memory.
function fakeShell(cfg) {
  const MiB = 1024 * 1024;
  const T0 = 1741942800;
  const records = [];
  const states = ['completed', 'paused', 'failed', 'cancelled', 'queued'];
  for (let i = 0; i < cfg.downloads; i++) {
    const running = i % Math.round(cfg.downloads / cfg.running) === 0 && records.filter((r) => r.state === 'running').length < cfg.running;
    const state = running ? 'running' : states[i % states.length];
    const total = (50 + (i % 400)) * MiB;
    const segments = 1 + (i % 8);
    const received = state === 'completed' ? total : Math.round(total * ((i * 37) % 100) / 100);
    const span = total / segments;
    records.push({
      id: 'dl-' + i, url: 'https://mirror' + (i % 7) + '.example.test/pub/files/archive-' + i + '.tar.gz',
      filename: 'archive-' + i + '.tar.gz', dest_path: '/home/user/Descargas/archive-' + i + '.tar.gz',
      total, received, speed_bps: running ? 2 * MiB + (i % 5) * 100000 : 0, segments, connections: Math.min(segments, 4),
      max_connections: null, max_speed_kbps: null, interface: null,
      bound_iface: i % 3 === 0 ? 'eth0' : null, bound_ifaces: i % 3 === 0 ? ['eth0'] : [],
      seg_progress: Array.from({ length: segments }, (_, k) => Math.min(span, Math.max(0, received - k * span))),
      state, error: state === 'failed' ? 'el servidor respondió con HTTP 503' : null,
      created_at: T0 - i * 60, completed_at: state === 'completed' ? T0 - i * 60 + 30 : null,
      sha256: state === 'completed' ? 'ab'.repeat(32) : null, expected_sha256: null, hash_valid: null, hashing: false,
      src_ips: i % 3 === 0 ? ['192.0.2.10'] : [], iface_speeds: i % 3 === 0 ? [{ name: 'eth0', speed_bps: running ? 2 * MiB : 0 }] : [],
      iface_avg_speeds: i % 3 === 0 ? [{ name: 'eth0', speed_bps: 2 * MiB }] : [], range_fallback: false,
    });
  }
  const byId = new Map(records.map((r) => [r.id, r]));
  const handlers = [];
  const due = new Map(); // running id → next emission (performance.now() ms)
  const copy = (r) => JSON.parse(JSON.stringify(r)); // what the shell hands over: parsed JSON
  const emit = (r) => { for (const h of handlers) h({ event: 'download-updated', payload: copy(r) }); };
  window.__bench = { events: 0 };

  function advance(r) {
    const step = Math.round(r.speed_bps * 0.3);
    r.received = Math.min(r.total, r.received + step);
    const span = r.total / r.segments;
    const k = r.seg_progress.findIndex((p) => p < span);
    if (k >= 0) r.seg_progress[k] = Math.min(span, r.seg_progress[k] + step);
    if (r.received >= r.total) r.received = Math.round(r.total / 2); // keep it running for the whole run
    r.speed_bps = 2 * MiB + Math.round(Math.random() * 200000);
    if (r.iface_speeds.length) r.iface_speeds[0].speed_bps = r.speed_bps;
  }

  function start() {
    const now = performance.now();
    records.filter((r) => r.state === 'running').forEach((r, i) => due.set(r.id, now + (i * 300) / cfg.running));
    setInterval(() => {
      const t = performance.now();
      for (const [id, at] of due) {
        if (at > t) continue;
        const r = byId.get(id);
        advance(r);
        emit(r);
        window.__bench.events++;
        due.set(id, at + 300);
      }
    }, 10);
  }

  function setState(id, state) {
    const r = byId.get(id);
    if (!r) return null;
    r.state = state;
    r.speed_bps = state === 'running' ? 2 * MiB : 0;
    if (state === 'running') due.set(id, performance.now() + 300); else due.delete(id);
    setTimeout(() => emit(r), 0); // the backend's event follows its answer
    return null;
  }

  const replies = {
    get_state: () => ({ downloads: records.map(copy), proxy: null,
      settings: { max_connections: 4, max_speed_kbps: 0, interface: null, resume_on_start: false, max_auto_resume: 3 },
      default_dir: '/home/user/Descargas' }),
    list_interfaces: () => [{ name: 'eth0', ips: ['192.0.2.10'], mac: null }],
    take_auto_resume_notice: () => [],
    pause_download: (a) => setState(a.id, 'paused'),
    resume_download: (a) => setState(a.id, 'running'),
  };
  window.quilvo = {
    invoke(cmd, args) {
      const fn = replies[cmd];
      return Promise.resolve(fn ? fn(args || {}) : null);
    },
    listen(_event, handler) {
      handlers.push(handler);
      if (handlers.length === 1) start();
      return Promise.resolve(() => {});
    },
    window: { setProgress: () => Promise.resolve() },
  };
}

// Runs in the page: the time from a click (its event's own time stamp) to the end of the first frame
// whose animation-frame callback sees `check` hold, that is the frame that paints the answer.
function armClickProbe() {
  window.__probe = { results: [] };
  document.addEventListener('click', (e) => { window.__probe.clickAt = e.timeStamp; }, true);
  window.__probe.arm = (checkSrc) => {
    const check = new Function('return (' + checkSrc + ')()');
    window.__probe.clickAt = null;
    window.__probe.answer = new Promise((resolve, reject) => {
      setTimeout(() => reject(new Error('no answer in 10 s: ' + checkSrc)), 10000);
      const frame = () => {
        if (window.__probe.clickAt !== null && check()) {
          setTimeout(() => resolve(performance.now() - window.__probe.clickAt), 0); // after this frame's paint
          return;
        }
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
  };
}

async function rendererCpu(cdp) {
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  return processInfo.filter((p) => p.type === 'renderer').reduce((s, p) => s + p.cpuTime, 0);
}

async function mainThread(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  return async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
  };
}

async function clickAndWait(page, selector, check) {
  // Where the target sits once it stops moving (a row above it may still be closing, cards still
  // appearing): a click sent while the layout shifts lands on something else.
  const box = await page.$eval(selector, (e) => new Promise((resolve) => {
    e.scrollIntoView({ block: 'nearest' });
    let last = null;
    let frames = 0;
    const look = () => {
      const r = e.getBoundingClientRect();
      const at = { x: r.left + r.width / 2, y: r.top + r.height / 2 };
      if ((last && last.x === at.x && last.y === at.y) || ++frames > 60) { resolve(at); return; }
      last = at;
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  }));
  // Armed before the click is sent: input can overtake a pending evaluation.
  await page.evaluate((src) => { window.__probe.arm(src); }, check.toString());
  await page.mouse.click(box.x, box.y);
  return page.evaluate(() => window.__probe.answer);
}

async function run(o) {
  const server = await startServer(o.web ? path.resolve(o.web) : undefined);
  const browser = await startBrowser();
  try {
    const context = await browser.newContext({ viewport: { width: o.width, height: o.height } });
    const page = await context.newPage();
    page.on('crash', () => console.error('[bench] the page crashed'));
    page.on('close', () => console.error('[bench] page closed'));
    browser.on('disconnected', () => console.error('[bench] browser gone'));
    page.on('pageerror', (e) => console.error('[bench] page error', e));
    await page.addInitScript(fakeShell, { downloads: o.downloads, running: o.running });
    await page.addInitScript(armClickProbe);
    const loadStart = Date.now();
    await page.goto(server.url);
    await page.waitForFunction((n) => document.querySelectorAll('#list .dl:not([hidden])').length === n, o.downloads, { timeout: 120000 });
    const loadMs = Date.now() - loadStart;
    await page.waitForTimeout(o.warmup * 1000);

    if (process.env.BENCH_PROFILE) {
      const pc = await page.context().newCDPSession(page);
      await pc.send('Profiler.enable');
      await pc.send('Profiler.start');
      await page.waitForTimeout(3000);
      const { profile } = await pc.send('Profiler.stop');
      const self = new Map();
      const byId = new Map(profile.nodes.map((n) => [n.id, n]));
      profile.samples.forEach((id, i) => {
        const n = byId.get(id);
        const k = n.callFrame.functionName + ' ' + n.callFrame.url.split('/').pop() + ':' + (n.callFrame.lineNumber + 1);
        self.set(k, (self.get(k) || 0) + (profile.timeDeltas[i] || 0));
      });
      console.error(Array.from(self).sort((a, b) => b[1] - a[1]).slice(0, 25).map(([k, v]) => (v / 1000).toFixed(0).padStart(6) + ' ms ' + k).join('\n'));
    }
    if (process.env.BENCH_TRACE) {
      await browser.startTracing(page, { path: process.env.BENCH_TRACE, categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline'] });
      await page.waitForTimeout(3000);
      await browser.stopTracing();
    }
    const browserCdp = await browser.newBrowserCDPSession();
    const metrics = await mainThread(page);
    const cpu0 = await rendererCpu(browserCdp);
    const m0 = await metrics();
    const ev0 = await page.evaluate(() => window.__bench.events);
    const t0 = Date.now();
    await page.waitForTimeout(o.seconds * 1000);
    const wall = (Date.now() - t0) / 1000;
    const cpu1 = await rendererCpu(browserCdp);
    const m1 = await metrics();
    const ev1 = await page.evaluate(() => window.__bench.events);
    const share = (k) => (m1[k] - m0[k]) / wall;

    const clicks = { pause: [], resume: [], filter: [], all: [], all_shown: [], settings: [], options: [] };
    for (let i = 0; i < o.clicks; i++) {
      const id = await page.$eval('#list .dl[data-state="running"]', (e) => e.dataset.id);
      const card = `#list .dl[data-id="${id}"]`;
      clicks.pause.push(await clickAndWait(page, card + ' button[data-tip="Pausar"]',
        new Function(`return document.querySelector('${card}').dataset.state === 'paused'`)));
      clicks.resume.push(await clickAndWait(page, card + ' button[data-tip="Reanudar"]',
        new Function(`return document.querySelector('${card}').dataset.state === 'running'`)));
      await page.$eval('#app', (e) => e.scrollIntoView());
      clicks.filter.push(await clickAndWait(page, '#chip-active',
        () => Array.from(document.querySelectorAll('#list .dl:not([hidden])')).every((c) => ['running', 'queued'].includes(c.dataset.state))));
      // Answered when the first screenful is back (the rest follows a slice per frame); all_shown is the
      // time until every card is.
      clicks.all.push(await clickAndWait(page, '#chip-all',
        () => Array.from(document.querySelectorAll('#list .dl')).slice(0, 12).every((c) => !c.hidden)));
      clicks.all_shown.push(await page.evaluate((n) => new Promise((resolve) => {
        const t = () => (document.querySelectorAll('#list .dl:not([hidden])').length === n
          ? resolve(performance.now() - window.__probe.clickAt) : requestAnimationFrame(t));
        t();
      }), o.downloads));
      clicks.settings.push(await clickAndWait(page, '#toggleProxyBtn',
        () => !document.querySelector('#proxyPanel').classList.contains('hidden')));
      await page.keyboard.press('Escape');
      clicks.options.push(await clickAndWait(page, '#optsToggle', () => document.querySelector('#optsRow').classList.contains('open')));
      await page.click('#optsToggle');
    }
    const stat = (xs) => {
      const s = xs.slice().sort((a, b) => a - b);
      return { median: Math.round(s[Math.floor(s.length / 2)]), max: Math.round(s[s.length - 1]) };
    };
    return {
      web: o.web || 'web', downloads: o.downloads, running: o.running, viewport: o.viewport, seconds: wall,
      events_per_s: Math.round((ev1 - ev0) / wall),
      load_ms: loadMs,
      renderer_cpu: +((cpu1 - cpu0) / wall).toFixed(3),
      main_thread: {
        task: +share('TaskDuration').toFixed(3), script: +share('ScriptDuration').toFixed(3),
        layout: +share('LayoutDuration').toFixed(3), style: +share('RecalcStyleDuration').toFixed(3),
      },
      clicks_ms: o.clicks ? Object.fromEntries(Object.entries(clicks).map(([k, xs]) => [k, stat(xs)])) : null,
    };
  } finally {
    await browser.close();
    await server.close();
  }
}

run(options(process.argv)).then((r) => console.log(JSON.stringify(r)), (e) => {
  console.error(e);
  process.exit(1);
});
