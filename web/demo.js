// A simulated backend for the page in a plain browser: the shell bridge's shape and answers, the same
// commands and event, an in-memory state, nothing stored or sent anywhere. Loaded only when the shell's
// bridge is missing.

import { toast } from './toasts.js';
import { TERMINAL, hasOwn } from './format.js';

const DEMO_INTERFACES = [
  { name: 'en0', ips: ['192.168.1.45', 'fe80::1c2d:3e4f:5a6b:789c'], mac: null },
  { name: 'en1', ips: ['10.0.0.8'], mac: null },
  { name: 'utun3', ips: ['10.8.0.2'], mac: null },
];
const TICK_MS = 900;
const HASH_DELAY_MS = 1500;
const DEMO_SPEED = 1800000;
const SAMPLE_DIR = '/home/demo/Descargas/Proyectos';
const SAMPLE_FILE = '/home/demo/Descargas/ubuntu.iso';

// Not a SHA-256, but stable per text.
function fakeSha(text) {
  const s = String(text);
  let h = 0x811c9dc5;
  for (let i = 0; i < s.length; i++) h = Math.imul(h ^ s.charCodeAt(i), 0x01000193) >>> 0;
  let out = '';
  for (let i = 0; i < 64; i++) {
    h = (Math.imul(h ^ (h >>> 13), 0x5bd1e995) + 0x9e3779b9) >>> 0;
    out += (h % 16).toString(16);
  }
  return out;
}

function copy(v) { return JSON.parse(JSON.stringify(v)); }

export function createDemoTransport() {
  const state = {
    proxy: null,
    settings: { max_connections: 4, max_speed_kbps: 0, interface: null, resume_on_start: true, max_auto_resume: 3 },
    default_dir: '/home/demo/Descargas',
    downloads: new Map(),
  };
  let seq = 0;
  const now = Math.floor(Date.now() / 1000);
  const listeners = new Set();
  let noticeTaken = false;
  let extraHistory = null;

  // Downloads added while the page runs are created "now" (and after every other), so that they come
  // out on top of the list like real ones.
  function freshCreatedAt() {
    let newest = Math.floor(Date.now() / 1000);
    for (const r of state.downloads.values()) newest = Math.max(newest, r.created_at + 1);
    return newest;
  }

  function mk(id, url, filename, total, segments, st, received, speed, o) {
    const opt = o || {};
    const eff = opt.ifaces && opt.ifaces.length ? opt.ifaces.slice()
      : opt.iface ? [opt.iface] : state.settings.interface ? [state.settings.interface] : [];
    const running = st === 'running';
    const completed = st === 'completed';
    const span = Math.round(total / segments);
    const seg = [];
    for (let i = 0; i < segments; i++) {
      if (completed) seg.push(span);
      else if (running) seg.push(Math.min(span, Math.round(span * (0.1 + ((i * 0.13) % 0.8)))));
      else seg.push(Math.round(span * 0.45));
    }
    const share = (bps) => (eff.length ? Math.round(bps / eff.length) : 0);
    const src = opt.srcIps && opt.srcIps.length ? opt.srcIps.slice()
      : eff.flatMap((n) => { const i = DEMO_INTERFACES.find((x) => x.name === n); return i ? i.ips.filter((a) => !a.includes(':')) : []; });
    const given = (v) => (v === undefined ? null : v);
    const rec = {
      id, url, filename,
      dest_path: state.default_dir + '/' + filename,
      total,
      received,
      speed_bps: running ? speed : 0,
      segments,
      connections: Math.min(segments, opt.connections || state.settings.max_connections),
      max_connections: given(opt.connections),
      max_speed_kbps: given(opt.limit),
      interface: given(opt.iface),
      bound_iface: eff.length ? eff[0] : null,
      bound_ifaces: eff,
      seg_progress: seg,
      state: st,
      error: st === 'failed' ? 'el servidor respondió con HTTP 403' : null,
      created_at: opt.createdAt !== undefined ? opt.createdAt : now - seq * 30,
      completed_at: completed ? now - 30 : null,
      sha256: completed ? fakeSha(filename) : null,
      expected_sha256: null,
      hash_valid: null,
      hashing: false,
      src_ips: src,
      iface_speeds: eff.map((n) => ({ name: n, speed_bps: running ? share(speed) : 0 })),
      iface_avg_speeds: eff.map((n) => ({ name: n, speed_bps: running ? share(speed) : completed ? share(2000000) : 0 })),
      range_fallback: false,
    };
    if (opt.createdAt === undefined) seq++;
    state.downloads.set(id, rec);
    return rec;
  }

  mk('demo-1', 'https://releases.example.com/quilvo-os/quilvo-os-24.04-desktop-amd64.iso', 'quilvo-os-24.04-desktop-amd64.iso',
    5600000000, 8, 'running', 1100000000, 2400000, { iface: 'en0', ifaces: ['en0', 'en1'] });
  mk('demo-2', 'https://downloads.example.org/drivers/gpu-driver-550.54-linux.run', 'gpu-driver-550.54-linux.run',
    680000000, 4, 'paused', 300000000, 0).range_fallback = true;
  const manual = mk('demo-3', 'https://docs.example.net/manuales/router-ax3000-manual.pdf', 'router-ax3000-manual.pdf',
    12400000, 2, 'completed', 12400000, 0);
  manual.expected_sha256 = manual.sha256;
  manual.hash_valid = true;
  mk('demo-4', 'https://files.example.com/privado/informe-trimestral.zip', 'informe-trimestral.zip',
    5000000, 2, 'failed', 1200000, 0);
  mk('demo-5', 'ftp://ftp.example.org/pub/live/rescue-live-2.1-amd64.iso', 'rescue-live-2.1-amd64.iso',
    2100000000, 1, 'completed', 2100000000, 0);

  function emit(id) {
    const rec = state.downloads.get(id);
    if (!rec) return;
    for (const fn of Array.from(listeners)) {
      try { fn({ event: 'download-updated', payload: copy(rec) }); } catch (e) { console.error('[demo emit]', e); }
    }
  }

  function historyEntry(r) {
    return {
      id: r.id, url: r.url, filename: r.filename, dest_path: r.dest_path, segments: r.segments,
      max_connections: r.max_connections, max_speed_kbps: r.max_speed_kbps, interface: r.interface,
      interfaces: Array.isArray(r.bound_ifaces) ? r.bound_ifaces.slice() : [],
      total: r.total, created_at: r.created_at, completed_at: r.completed_at, sha256: r.sha256,
      state: r.state, error: r.error, range_fallback: !!r.range_fallback,
    };
  }

  function makeExtraHistory() {
    const extra = (id, url, filename, total, segments, created, took, rangeFallback) => ({
      id, url, filename, dest_path: state.default_dir + '/' + filename, segments,
      max_connections: null, max_speed_kbps: null, interface: null, interfaces: [],
      total, created_at: created, completed_at: created + took, sha256: fakeSha(filename),
      state: 'completed', error: null, range_fallback: rangeFallback,
    });
    return [
      extra('demo-hist-1', 'https://releases.example.com/quilvo-os/quilvo-os-23.10-desktop-amd64.iso',
        'quilvo-os-23.10-desktop-amd64.iso', 900000000, 8, now - 259200, 120, true),
      extra('demo-hist-2', 'ftp://ftp.example.org/pub/live/rescue-live-2.1-amd64.iso',
        'rescue-live-2.1-amd64.iso', 2100000000, 1, now - 86400, 150, false),
    ];
  }

  function finish(rec) {
    const span = Math.round(rec.total / rec.segments);
    rec.state = 'completed';
    rec.speed_bps = 0;
    rec.seg_progress = rec.seg_progress.map(() => span);
    rec.hashing = true;
    rec.completed_at = Math.floor(Date.now() / 1000);
    const expected = rec.expected_sha256;
    emit(rec.id);
    setTimeout(() => {
      const cur = state.downloads.get(rec.id);
      if (!cur || cur.state !== 'completed') return;
      cur.sha256 = fakeSha(cur.filename);
      cur.hashing = false;
      if (expected) cur.hash_valid = cur.sha256 === String(expected).trim().toLowerCase();
      emit(cur.id);
    }, HASH_DELAY_MS);
  }

  function tick() {
    for (const rec of Array.from(state.downloads.values())) {
      if (rec.state !== 'running') continue;
      const inc = Math.round(rec.speed_bps * 0.8 / 4);
      rec.received = Math.min(rec.received + inc, rec.total);
      const span = Math.round(rec.total / rec.segments);
      let low = 0;
      for (let i = 1; i < rec.segments; i++) {
        if ((rec.seg_progress[i] || 0) < (rec.seg_progress[low] || 0)) low = i;
      }
      rec.seg_progress[low] = Math.min((rec.seg_progress[low] || 0) + inc, span);
      if (rec.received >= rec.total) finish(rec);
      else emit(rec.id);
    }
  }
  const timer = setInterval(tick, TICK_MS);
  window.addEventListener('pagehide', () => clearInterval(timer));

  function startFrom(o) {
    seq++;
    const id = 'demo-' + seq;
    const total = Math.round((8 + ((seq * 13) % 220)) * 1024 * 1024);
    const rec = mk(id, o.url, o.filename, total, o.segments, 'running', 0, o.speed, {
      connections: o.connections, limit: o.limit, iface: o.iface, ifaces: o.ifaces, createdAt: freshCreatedAt(),
    });
    rec.seg_progress = rec.seg_progress.map(() => 0); // nothing fetched yet
    return rec;
  }

  const handlers = {
    get_state: () => ({
      downloads: Array.from(state.downloads.values()).map(copy),
      proxy: state.proxy ? copy(state.proxy) : null,
      settings: copy(state.settings),
      default_dir: state.default_dir,
    }),
    take_auto_resume_notice: () => {
      if (noticeTaken) return [];
      noticeTaken = true;
      if (!state.settings.resume_on_start) return [];
      return Array.from(state.downloads.values()).filter((r) => r.state === 'paused').map((r) => r.filename);
    },
    list_interfaces: () => copy(DEMO_INTERFACES),
    start_download: (a) => {
      const meta = a.meta || {};
      const url = String(meta.url || '');
      const fromUrl = url.slice(url.lastIndexOf('/') + 1);
      const filename = meta.filename || fromUrl || 'download.bin';
      const segments = Math.min(16, Math.max(1, meta.segments || 4));
      const limit = meta.max_speed_kbps || 0;
      const ifaces = Array.isArray(meta.interfaces) ? meta.interfaces : [];
      const iface = ifaces.length ? ifaces[0] : meta.interface || state.settings.interface || null;
      const rec = startFrom({
        url, filename, segments, connections: meta.connections || 0, limit, iface,
        ifaces: ifaces.length ? ifaces : iface ? [iface] : [],
        speed: limit ? limit * 1000 : DEMO_SPEED,
      });
      const expected = meta.expected_sha256 ? String(meta.expected_sha256).trim() : '';
      if (expected) rec.expected_sha256 = expected;
      emit(rec.id);
      return rec.id;
    },
    pause_download: (a) => {
      const r = state.downloads.get(a.id);
      if (r) { r.state = 'paused'; r.speed_bps = 0; emit(r.id); }
      return null;
    },
    resume_download: (a) => {
      const r = state.downloads.get(a.id);
      if (r && r.state !== 'completed') {
        r.state = 'running';
        r.speed_bps = DEMO_SPEED;
        r.error = null; // a new run starts without the last run's error
        emit(r.id);
      }
      return null;
    },
    set_download_interfaces: (a) => {
      const r = state.downloads.get(a.id);
      if (r) {
        const list = Array.isArray(a.interfaces) ? a.interfaces.slice() : [];
        r.bound_ifaces = list;
        r.bound_iface = list.length ? list[0] : null;
        r.interface = list.length === 1 ? list[0] : null;
        emit(r.id);
      }
      return null;
    },
    cancel_download: (a) => {
      const r = state.downloads.get(a.id);
      if (r) { r.state = 'cancelled'; r.speed_bps = 0; emit(r.id); }
      return null;
    },
    remove_download: (a) => { state.downloads.delete(a.id); return null; },
    clear_finished: () => {
      let n = 0;
      for (const [id, r] of Array.from(state.downloads.entries())) {
        if (TERMINAL.has(r.state)) { state.downloads.delete(id); n++; }
      }
      return n;
    },
    set_proxy: (a) => { state.proxy = a.config === undefined ? null : a.config; return null; },
    set_settings: (a) => { state.settings = copy(a.settings || state.settings); return null; },
    reveal_in_finder: () => { toast('(demo) Abriendo la carpeta de la descarga…', 'ok'); return null; },
    rehash_download: (a) => {
      const r = state.downloads.get(a.id);
      if (!r || !r.sha256) return { sha256: null, hash_valid: null, changed: false };
      const before = r.sha256;
      r.sha256 = fakeSha(r.filename);
      if (r.expected_sha256) r.hash_valid = r.sha256 === String(r.expected_sha256).trim().toLowerCase();
      emit(r.id);
      return { sha256: r.sha256, hash_valid: r.hash_valid, changed: r.sha256 !== before };
    },
    compare_files: (a) => {
      const pa = a.a === undefined ? '' : String(a.a);
      const pb = a.b === undefined ? '' : String(a.b);
      const identical = pa.trim() === pb.trim();
      return {
        a_path: pa, b_path: pb, a_size: 12345678, b_size: identical ? 12345678 : 12345679,
        a_sha256: fakeSha(pa), b_sha256: identical ? fakeSha(pa) : fakeSha(pb), identical,
      };
    },
    get_history: () => {
      if (!extraHistory) extraHistory = makeExtraHistory();
      return Array.from(state.downloads.values()).map(historyEntry).concat(copy(extraHistory))
        .sort((x, y) => y.created_at - x.created_at);
    },
    redownload: (a) => {
      if (!extraHistory) extraHistory = makeExtraHistory();
      const rec = state.downloads.get(a.id);
      const entry = rec ? historyEntry(rec) : extraHistory.find((h) => h.id === a.id);
      if (!entry) return null;
      const ifaces = hasOwn(entry, 'interfaces') ? entry.interfaces.slice() : entry.interface ? [entry.interface] : [];
      const iface = entry.interfaces && entry.interfaces.length ? entry.interfaces[0] : entry.interface || null;
      seq++;
      const id = 'demo-' + seq;
      const r = mk(id, entry.url, entry.filename, entry.total, entry.segments, 'running', 0, DEMO_SPEED, {
        connections: entry.max_connections === null ? undefined : entry.max_connections,
        limit: entry.max_speed_kbps === null ? undefined : entry.max_speed_kbps,
        iface, ifaces, createdAt: freshCreatedAt(),
      });
      r.seg_progress = r.seg_progress.map(() => 0);
      emit(r.id);
      return r.id;
    },
    remove_history: (a) => {
      if (!extraHistory) extraHistory = makeExtraHistory();
      const at = extraHistory.findIndex((h) => h.id === a.id);
      if (at >= 0) extraHistory.splice(at, 1);
      else state.downloads.delete(a.id);
      return null;
    },

    // What the shell does itself, done with what a plain browser has.
    clipboard_write_text: (a) => navigator.clipboard.writeText(String(a.text)).then(() => null),
    clipboard_read_text: () => navigator.clipboard.readText(),
    dialog_open: (a) => {
      const o = a.options || {};
      return o.directory
        ? window.prompt('(demo) Navegador nativo de carpetas — escribe una ruta de destino:', o.defaultPath || SAMPLE_DIR)
        : window.prompt('(demo) Escribe la ruta del archivo:', o.defaultPath || SAMPLE_FILE);
    },
  };

  return {
    invoke: async (name, args) => {
      const h = hasOwn(handlers, name) ? handlers[name] : null;
      return h ? h(args || {}) : null;
    },
    listen: async (_event, fn) => {
      listeners.add(fn);
      return () => { listeners.delete(fn); };
    },
    window: { setProgress: async () => null },
  };
}
