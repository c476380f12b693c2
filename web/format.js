// Pure formatting and reading of backend records: no DOM, no state, so that it runs under
// `node --test` as it runs in the page. Every function takes what it needs as arguments.

export const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export const STATE_META = {
  queued: { label: 'En cola', cls: 'queued' },
  running: { label: 'Descargando', cls: 'running' },
  paused: { label: 'Pausada', cls: 'paused' },
  completed: { label: 'Completada', cls: 'completed' },
  failed: { label: 'Error', cls: 'failed' },
  cancelled: { label: 'Cancelada', cls: 'cancelled' },
};
export const TERMINAL = new Set(['completed', 'failed', 'cancelled']);
export const ACTIVE = new Set(['running', 'queued']);

export const FILTERS = [
  ['all', 'Todas'],
  ['active', 'Activas'],
  ['paused', 'Pausadas'],
  ['completed', 'Completadas'],
  ['failed', 'Errores'],
];
export const FILTER_KEYS = FILTERS.map((f) => f[0]);

// Shown instead of a password in an address; never its real length.
export const MASK = '••••';

export function hasOwn(obj, key) { return Object.prototype.hasOwnProperty.call(obj, key); }

// Any value as display text: null and undefined are the empty text, never the words.
export function str(v) { return v === null || v === undefined ? '' : String(v); }

// The rejection value of a command as the text the user reads: the backend's text as it is, the message
// of an error, else what the value holds written out; never "undefined" or "[object Object]".
export function errText(e) {
  if (typeof e === 'string') return e;
  if (e === null || e === undefined) return 'error desconocido';
  if (typeof e.message === 'string' && e.message) return e.message;
  if (typeof e !== 'object') return String(e);
  try {
    const text = JSON.stringify(e);
    return text && text !== '{}' ? text : 'error desconocido';
  } catch {
    return 'error desconocido';
  }
}

// Bidirectional controls (embeddings, overrides, isolates and marks) reorder what follows them: in a
// name, "factura\u202Efdp.exe" reads "facturaexe.pdf". Shown text never carries them: names show a
// replacement mark where one was, addresses its percent-encoding, as browsers write addresses.
const BIDI = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;
export function safeText(v) { return str(v).replace(BIDI, '\uFFFD'); }
function safeAddress(v) {
  return str(v).replace(BIDI, (c) => Array.from(new TextEncoder().encode(c), (b) => '%' + b.toString(16).toUpperCase()).join(''));
}

// A file name as two pieces for a line that may be too narrow: the page cuts `head` with an ellipsis
// and shows `tail` whole, so a long name keeps its extension in sight ("factura.pdf……….exe" cannot
// pass for a PDF). The tail is the extension with a few characters before it, or the last few
// characters of a name without one; pieces are whole graphemes. Each piece is laid out on its own, so
// a name with right-to-left letters is cut only just before a Latin extension, where the two pieces
// are sure to read as the whole name does; otherwise (and for short names) `tail` is empty.
const RTL = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFF\u{10800}-\u{10FFF}\u{1E800}-\u{1EFFF}]/u;
const LATIN_EXT = /^\.[A-Za-z][A-Za-z0-9]{0,11}$/;
const TAIL_EXTRA = 6;
function graphemes(text) {
  // Printable ASCII is one grapheme per character. The segmenter's first use loads ICU's break rules,
  // some 9 ms of the page's start (bench/README.md), which most names do not need.
  if (/^[\x20-\x7e]*$/.test(text)) return Array.from(text);
  if (typeof Intl === 'object' && typeof Intl.Segmenter === 'function') {
    return Array.from(new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(text), (g) => g.segment);
  }
  return Array.from(text);
}
export function nameParts(name) {
  const text = safeText(name);
  const g = graphemes(text);
  const dot = g.lastIndexOf('.');
  const ext = dot > 0 && g.length - dot <= 13 ? g.length - dot : 0;
  let keep;
  if (RTL.test(text)) keep = ext && LATIN_EXT.test(g.slice(dot).join('')) ? ext : 0;
  else keep = ext + TAIL_EXTRA;
  if (keep === 0 || keep >= g.length) return { head: text, tail: '' };
  return { head: g.slice(0, g.length - keep).join(''), tail: g.slice(g.length - keep).join('') };
}

export function fmtBytes(v) {
  if (typeof v !== 'number' || !Number.isFinite(v)) return '—';
  let x = v;
  let i = 0;
  while (x >= 1024 && i < UNITS.length - 1) { x /= 1024; i++; }
  const text = (x >= 100 || i === 0) ? String(Math.round(x)) : x.toFixed(1);
  return text + ' ' + UNITS[i];
}

export function fmtSpeed(b) { return b > 0 ? fmtBytes(b) + '/s' : '—'; }

export function fmtSecs(s) {
  const t = Math.round(Number(s));
  if (!(t > 0)) return '—';
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const sec = t % 60;
  if (h > 0) return h + 'h ' + m + 'm';
  if (m > 0) return m + 'm ' + sec + 's';
  return sec + 's';
}

export function fmtEta(total, received, speed) {
  if (total === null || total === undefined || !speed) return '—';
  const s = Math.round(Math.max(total - (received || 0), 0) / speed);
  return s === 0 ? '0s' : fmtSecs(s);
}

export function pct(total, received) {
  if (!total) return 0;
  return Math.min(100, Math.round((received || 0) / total * 100));
}

export function shortHash(h) {
  if (!h) return '';
  const s = String(h);
  return s.length <= 16 ? s : s.slice(0, 8) + '…' + s.slice(-8);
}

function pad2(n) { return String(n).padStart(2, '0'); }

// `now` is the caller's clock, so that "today" is decided by the same clock as the page's.
export function fmtDate(ts, now) {
  if (!ts) return '';
  const d = new Date(ts * 1000);
  if (Number.isNaN(d.getTime())) return '';
  const today = now instanceof Date ? now : new Date();
  const hm = pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  if (d.getFullYear() === today.getFullYear() && d.getMonth() === today.getMonth() && d.getDate() === today.getDate()) {
    return 'hoy ' + hm;
  }
  return pad2(d.getDate()) + '/' + pad2(d.getMonth() + 1) + '/' + d.getFullYear() + ' ' + hm;
}

export function stateLabel(s) {
  if (typeof s === 'string' && hasOwn(STATE_META, s)) return STATE_META[s];
  return { label: str(s), cls: 'queued' };
}

export function matchesFilter(d, f) {
  switch (f) {
    case 'active': return d.state === 'running' || d.state === 'queued';
    case 'paused': return d.state === 'paused';
    case 'completed': return d.state === 'completed';
    case 'failed': return d.state === 'failed' || d.state === 'cancelled';
    default: return true;
  }
}

export function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }

// "FTP" or "FTPS" for those schemes (in any case), else the empty text.
export function protoTag(url) {
  const u = str(url).toLowerCase();
  return u.startsWith('ftps://') ? 'FTPS' : u.startsWith('ftp://') ? 'FTP' : '';
}

export function isFtpUrl(url) { return protoTag(url) !== ''; }

// An address as shown: a password in it ("scheme://user:pass@host") masked, and a user name alone
// ("scheme://token@host", how access tokens travel) masked whole; the record keeps the real address.
export function maskUrl(url) {
  const s = str(url);
  const m = /^([a-z][a-z0-9+.-]*:\/\/)([^/?#]*)/i.exec(s);
  if (!m) return safeAddress(s);
  const authority = m[2];
  const at = authority.lastIndexOf('@');
  if (at < 0) return safeAddress(s);
  const userinfo = authority.slice(0, at);
  const colon = userinfo.indexOf(':');
  const shown = colon < 0 ? MASK : userinfo.slice(0, colon + 1) + MASK;
  return safeAddress(m[1] + shown + authority.slice(at) + s.slice(m[0].length));
}

// The part after the last slash or backslash (the whole input when that part is empty).
export function basename(path) {
  const s = str(path);
  const cut = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
  const tail = s.slice(cut + 1);
  return safeText(tail ? tail : s);
}

// The first address of an interface without ":" (its first IPv4 address), or the empty text.
export function firstIpv4(iface) {
  const ips = iface && Array.isArray(iface.ips) ? iface.ips : [];
  const ip = ips.find((a) => !String(a).includes(':'));
  return ip === undefined ? '' : String(ip);
}

// Name, IPv4 address and hardware address of a NetInterface, those present.
export function ifaceFullLabel(iface) {
  return [iface.name, firstIpv4(iface), iface.mac].filter((x) => x).map(String).join(' · ');
}

// The name, and " · " with its IPv4 address when `interfaces` lists it with one.
export function ifaceLabel(name, interfaces) {
  if (!name) return '';
  const iface = (interfaces || []).find((i) => i && i.name === name);
  const ip = firstIpv4(iface);
  return ip ? name + ' · ' + ip : String(name);
}

// The interfaces a download goes (or went) out through.
export function effectiveIfaces(d) {
  if (Array.isArray(d.bound_ifaces) && d.bound_ifaces.length) return d.bound_ifaces.slice();
  if (d.bound_iface) return [d.bound_iface];
  if (d.interface) return [d.interface];
  return [];
}

// Each interface of a download with its speed: live while it runs, the run's average otherwise.
export function ifaceEntries(d, interfaces) {
  const speeds = d.state === 'running' ? d.iface_speeds : d.iface_avg_speeds;
  const list = Array.isArray(speeds) ? speeds : [];
  return effectiveIfaces(d).map((name) => {
    const entry = list.find((s) => s && s.name === name);
    const sp = entry ? Number(entry.speed_bps) || 0 : 0;
    return { label: ifaceLabel(name, interfaces), speed: sp > 0 ? fmtSpeed(sp) : '' };
  });
}

// The bytes of a download that are on disk: none of a cancelled one, whose files the cancel deleted,
// whatever count its record kept. A card's figures and the "descargado" total are made of this.
export function bytesKept(d) { return d.state === 'cancelled' ? 0 : d.received; }

// The detail texts of a card's first four meta entries.
export function sizeParts(d) {
  const received = fmtBytes(bytesKept(d));
  if (d.total !== null && d.total !== undefined) return { bold: received, rest: ' / ' + fmtBytes(d.total) };
  return { bold: received, rest: ' · tamaño desconocido' };
}
export function speedText(d) { return d.state === 'running' ? fmtSpeed(d.speed_bps) : '—'; }
export function etaText(d) { return 'ETA ' + (d.state === 'running' ? fmtEta(d.total, d.received, d.speed_bps) : '—'); }
export function segConnText(d) {
  const count = (n) => (Number(n) > 0 ? String(n) : '—');
  return count(d.segments) + ' seg. · ' + count(d.connections ? d.connections : d.segments) + ' conex.';
}
export function limitsText(d) {
  const limits = [];
  if (d.max_connections) limits.push('máx ' + d.max_connections + ' conex.');
  if (d.max_speed_kbps) limits.push('máx ' + d.max_speed_kbps + ' KB/s');
  return limits.join(' · ');
}

// The byte ranges of the file that a run's parts hold, in order and merged. A run lays out as many
// parts as `counts` has entries (fewer than the record's segments for a small file, one for a server
// without ranges): equal parts, the last taking the rest, each filled from its start. Part 0 may run
// past its own end: the parts joined into it before a pause.
function keptRanges(total, counts) {
  const part = Math.floor(total / counts.length);
  const merged = [];
  counts.forEach((c, j) => {
    const done = Number(c) || 0;
    if (!(done > 0)) return;
    const from = part * j;
    const to = Math.min(total, from + done);
    const last = merged[merged.length - 1];
    if (last && from <= last[1]) last[1] = Math.max(last[1], to);
    else if (to > from) merged.push([from, to]);
  });
  return merged;
}

// Segment bars: none without a size, a single segment or segment data, nor for a cancelled download
// (its parts were deleted); else exactly `segments` bars, each with its class, height (a fraction of
// the strip, at least 4 %) and title. Bar i stands for the i-th `segments`-th of the file and shows how
// much of that share is on disk, whatever number of parts the run fetched it in; a completed download
// has the whole file, so every bar is full.
export function segmentBars(d) {
  if (!d.total || !(d.segments > 1) || !Array.isArray(d.seg_progress) || !d.seg_progress.length) return [];
  if (d.state === 'cancelled') return [];
  const total = Number(d.total);
  const count = Math.max(0, Math.min(Number(d.segments) || 0, 256));
  const span = total / count;
  const ranges = d.state === 'completed' ? [[0, total]] : keptRanges(total, d.seg_progress);
  const running = d.state === 'running';
  const bars = [];
  let k = 0; // the first range that may reach into the current bar
  for (let i = 0; i < count; i++) {
    const from = i * span;
    const to = i + 1 === count ? total : (i + 1) * span;
    while (k < ranges.length && ranges[k][1] <= from) k++;
    let done = 0;
    for (let m = k; m < ranges.length && ranges[m][0] < to; m++) {
      done += Math.min(ranges[m][1], to) - Math.max(ranges[m][0], from);
    }
    const p = Math.min(Math.round(done / span * 100), 100);
    const cls = p >= 100 ? 'done' : (running && p > 0) ? 'active' : p > 0 ? 'partial' : '';
    bars.push({
      cls: 'seg' + (cls ? ' ' + cls : ''),
      height: Math.max(p, 4) / 100,
      title: 'Parte ' + (i + 1) + ': ' + fmtBytes(Math.round(done)) + ' / ' + fmtBytes(Math.round(span)) + ' (' + p + '%)',
    });
  }
  return bars;
}

// The two sizes of a comparison; when they round to the same text but differ, with their exact byte
// counts (grouped by narrow spaces), so that "distintos" is seen where it is.
export function compareSizes(a, b) {
  const ra = fmtBytes(a);
  const rb = fmtBytes(b);
  if (ra !== rb || a === b || typeof a !== 'number' || typeof b !== 'number') return [ra, rb];
  const exact = (n) => String(Math.round(n)).replace(/\B(?=(\d{3})+(?!\d))/g, '\u202F') + ' B';
  return [ra + ' (' + exact(a) + ')', rb + ' (' + exact(b) + ')'];
}

// Reads a whole decimal number the way the forms do ("250.9" is 250, "12abc" is 12).
export function toInt(v) { return typeof v === 'number' ? Math.trunc(v) : parseInt(String(v), 10); }
export function clampRange(v, lo, hi, fallback) {
  const n = toInt(v);
  if (Number.isNaN(n)) return fallback;
  return Math.min(hi, Math.max(lo, n));
}
export function clampSegments(v) { return clampRange(v, 1, 16, 8); }
export function clampDlConnections(v) { return clampRange(v, 0, 16, 0); }
export function clampDlSpeed(v) { const n = toInt(v); return Number.isNaN(n) || n < 0 ? 0 : n; }
export function clampConnections(v, current) { return clampRange(v, 1, 16, clampRange(current, 1, 16, 4)); }
export function clampResumeBatch(v) { return clampRange(v, 0, 16, 3); }

// The auto-resume notice: three names and how many more.
export function autoResumeText(names) {
  let listed = names.slice(0, 3).map((n) => '“' + safeText(n) + '”').join(', ');
  if (names.length > 3) listed += ' y ' + (names.length - 3) + ' más';
  return names.length === 1
    ? 'Se reanudó automáticamente: ' + listed
    : 'Se reanudaron ' + names.length + ' descargas automáticamente: ' + listed;
}

function sameValue(a, b) {
  if (a === b) return true;
  if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((x, i) => sameValue(x, b[i]));
  if (a && b && typeof a === 'object' && typeof b === 'object') {
    const ka = Object.keys(a);
    return ka.length === Object.keys(b).length && ka.every((k) => sameValue(a[k], b[k]));
  }
  return false;
}

// Whether two records would draw the same card.
export function sameRecord(a, b) { return sameValue(a, b); }

// Everything the totals, the global bar, the chips and the list's notes show, in one pass over all
// downloads.
export function tally(records) {
  const t = {
    total: 0, running: 0, done: 0, speed: 0, bytes: 0, eta: 0, terminal: 0,
    active: 0, paused: 0, failed: 0,
    counts: { all: 0, active: 0, paused: 0, completed: 0, failed: 0 },
    activePool: { total: 0, received: 0, n: 0 },
    pausedPool: { total: 0, received: 0, n: 0 },
    resumablePool: { total: 0, received: 0, n: 0 },
  };
  const add = (pool, d) => {
    const total = Number(d.total) || 0;
    pool.total += total;
    pool.received += Math.min(Number(d.received) || 0, total);
    pool.n++;
  };
  for (const d of records) {
    t.total++;
    t.counts.all++;
    const s = d.state;
    const known = d.total !== null && d.total !== undefined;
    const sp = Number(d.speed_bps) || 0;
    t.speed += sp;
    t.bytes += Number(bytesKept(d)) || 0;
    if (s === 'running') {
      t.running++;
      if (known && sp > 0) t.eta = Math.max(t.eta, Math.max(d.total - (Number(d.received) || 0), 0) / sp);
    }
    if (s === 'running' || s === 'queued') {
      t.active++;
      t.counts.active++;
      if (known) add(t.activePool, d);
    } else if (s === 'paused') {
      t.paused++;
      t.counts.paused++;
      if (known) { add(t.pausedPool, d); add(t.resumablePool, d); }
    } else if (s === 'completed') {
      t.done++;
      t.counts.completed++;
    } else if (s === 'failed' || s === 'cancelled') {
      t.counts.failed++;
      if (s === 'failed') {
        t.failed++;
        if (known) add(t.resumablePool, d);
      }
    }
    if (TERMINAL.has(s)) t.terminal++;
  }
  return t;
}

// The global bar: hidden (null) when nothing is active or resumable; else the pool's percentage, the
// amounts and the sub-text. Failed downloads weigh in only while nothing is active.
export function globalProgress(t) {
  if (!t.activePool.n && !t.resumablePool.n) return null;
  const pool = t.activePool.n
    ? { total: t.activePool.total + t.pausedPool.total, received: t.activePool.received + t.pausedPool.received }
    : t.resumablePool;
  const p = pool.total === 0 ? 0 : Math.min(100, Math.round(pool.received / pool.total * 100));
  const amounts = fmtBytes(pool.received) + ' de ' + fmtBytes(pool.total);
  let sub;
  if (t.active > 0) {
    const parts = [plural(t.active, 'descarga activa', 'descargas activas')];
    if (t.paused > 0) parts.push(plural(t.paused, 'pausada', 'pausadas'));
    if (t.failed > 0) parts.push(plural(t.failed, 'fallida', 'fallidas'));
    sub = parts.join(' · ') + ' · ' + amounts;
  } else {
    sub = plural(t.paused + t.failed, 'pausada/fallida', 'pausadas/fallidas') + ' · ' + amounts;
  }
  return { pct: p, sub, anyActive: t.active > 0, running: t.running > 0 };
}
