// Quilvo Download Manager — the page's only script.
//
// Everything lives inside one function so that no name of ours becomes a page
// global: a global that collides with something the shell injects would stop
// the whole script on some web views.
(function () {
  'use strict';

  // ───────────────────────── constants ─────────────────────────

  const FILTERS = [
    ['all', 'Todas'],
    ['active', 'Activas'],
    ['paused', 'Pausadas'],
    ['completed', 'Completadas'],
    ['failed', 'Errores'],
  ];
  const FILTER_KEYS = FILTERS.map((f) => f[0]);
  const FILTER_STORAGE_KEY = 'qdm_filter';
  const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
  const STATE_META = {
    queued: { label: 'En cola', cls: 'queued' },
    running: { label: 'Descargando', cls: 'running' },
    paused: { label: 'Pausada', cls: 'paused' },
    completed: { label: 'Completada', cls: 'completed' },
    failed: { label: 'Error', cls: 'failed' },
    cancelled: { label: 'Cancelada', cls: 'cancelled' },
  };
  const TERMINAL = new Set(['completed', 'failed', 'cancelled']);
  const ACTIVE = new Set(['running', 'queued']);
  const TOAST_MS = 3800;
  // Shown instead of a proxy password or a URL password; never its real length.
  const MASK = '••••';

  function svg(body, cls) {
    return '<svg' + (cls ? ' class="' + cls + '"' : '') +
      ' xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="currentColor"' +
      ' stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' + body + '</svg>';
  }

  const ICON = {
    history: svg('<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3 2"/>'),
    compare: svg('<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M12 4v16"/>'),
    settings: svg('<circle cx="12" cy="12" r="3"/><path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1"/><circle cx="12" cy="12" r="6.5"/>'),
    paste: svg('<rect x="5" y="4" width="14" height="17" rx="2"/><rect x="9" y="2" width="6" height="4" rx="1"/><path d="M9 11h6M9 15h4"/>'),
    download: svg('<path d="M4 15v4a1 1 0 0 0 1 1h14a1 1 0 0 0 1-1v-4"/><path d="M12 3v12"/><path d="M7 10l5 5 5-5"/>'),
    folder: svg('<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>'),
    refresh: svg('<path d="M20 12a8 8 0 0 1-14 5.3"/><path d="M4 12a8 8 0 0 1 14-5.3"/><path d="M18 3v4h-4"/><path d="M6 21v-4h4"/>'),
    pause: svg('<rect x="7" y="5" width="3" height="14" rx="1"/><rect x="14" y="5" width="3" height="14" rx="1"/>'),
    play: svg('<path d="M7 4l13 8-13 8z"/>'),
    x: svg('<path d="M6 6l12 12M18 6L6 18"/>'),
    trash: svg('<path d="M4 7h16"/><path d="M10 3h4a1 1 0 0 1 1 1v3H9V4a1 1 0 0 1 1-1z"/><path d="M6 7l1 13a1 1 0 0 0 1 1h8a1 1 0 0 0 1-1l1-13"/>'),
    link: svg('<path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1"/><path d="M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1"/>'),
    copy: svg('<rect x="8" y="8" width="12" height="12" rx="2"/><path d="M16 8V6a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h2"/>'),
    search: svg('<circle cx="11" cy="11" r="6.5"/><path d="M20 20l-4.2-4.2"/>'),
    globe: svg('<circle cx="12" cy="12" r="9"/><path d="M3 12h18"/><path d="M12 3a14 14 0 0 1 0 18a14 14 0 0 1 0-18z"/>'),
    check: svg('<path d="M5 12.5l4.5 4.5L19 7"/>'),
    wifi: svg('<path d="M2.5 9a14 14 0 0 1 19 0"/><path d="M5.5 12.5a9.5 9.5 0 0 1 13 0"/><path d="M8.5 16a5 5 0 0 1 7 0"/><circle cx="12" cy="19.5" r="1"/>'),
    mapPin: svg('<path d="M12 21s-7-6.2-7-11.5a7 7 0 0 1 14 0C19 14.8 12 21 12 21z"/><circle cx="12" cy="9.5" r="2.5"/>'),
    spinner: svg('<path d="M12 3a9 9 0 1 0 9 9"/>', 'spin'),
  };

  // ───────────────────────── bridge ─────────────────────────

  const bridge = window.quilvo;
  const inShell = !!(bridge && typeof bridge.invoke === 'function' && typeof bridge.listen === 'function');
  const api = inShell ? {
    // A bridge that throws synchronously is turned into a rejected promise.
    invoke: (cmd, args) => new Promise((resolve) => resolve(bridge.invoke(cmd, args))),
    listen: (event, handler) => new Promise((resolve) => resolve(bridge.listen(event, handler))),
  } : demoApi();
  const invoke = api.invoke;
  const listen = api.listen;
  if (inShell) document.body.classList.add('in-shell');

  // ───────────────────────── page state ─────────────────────────

  let downloads = new Map();
  let proxyState = null;
  let settingsState = { max_connections: 4, max_speed_kbps: 0, interface: null, resume_on_start: false, max_auto_resume: 3 };
  let scheme = 'http';
  let filter = 'all';
  let interfaces = [];
  let dlIfaces = [];
  let lastDockPct = null;
  // Events that arrive while a get_state is in flight wait here and are
  // replayed on top of the snapshot, so none of them is lost.
  let refreshesPending = 0;
  let queuedEvents = [];
  // Guards the add form against a second start (Enter) while one is pending.
  let startPending = false;

  // ───────────────────────── helpers ─────────────────────────

  function $(id) { return document.getElementById(id); }
  function on(id, event, fn) { const el = $(id); if (el) el.addEventListener(event, fn); }
  function val(id, fallback) { const el = $(id); return el ? el.value : (fallback === undefined ? '' : fallback); }

  function esc(v) {
    if (v === null || v === undefined) return '';
    return String(v).replace(/[&<>"']/g, (c) => (
      c === '&' ? '&amp;' : c === '<' ? '&lt;' : c === '>' ? '&gt;' : c === '"' ? '&quot;' : '&#39;'));
  }

  // The rejection value of a command as the text the user reads.
  function errText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    try { return String(e); } catch (_) { return 'desconocido'; }
  }

  function hasOwn(obj, key) { return Object.prototype.hasOwnProperty.call(obj, key); }
  function isFtpUrl(url) {
    const u = String(url || '').toLowerCase();
    return u.startsWith('ftp://') || u.startsWith('ftps://');
  }

  // An address with a password in it ("scheme://user:pass@host") is shown with
  // the password masked; the record itself keeps the real address.
  function maskUrl(url) {
    const s = String(url === null || url === undefined ? '' : url);
    const m = /^([a-z][a-z0-9+.-]*:\/\/)([^/?#]*)/i.exec(s);
    if (!m) return s;
    const authority = m[2];
    const at = authority.lastIndexOf('@');
    if (at < 0) return s;
    const userinfo = authority.slice(0, at);
    const colon = userinfo.indexOf(':');
    if (colon < 0) return s;
    return m[1] + userinfo.slice(0, colon + 1) + MASK + authority.slice(at) + s.slice(m[0].length);
  }

  // ───────────────────────── formatting ─────────────────────────

  function fmtBytes(v) {
    if (typeof v !== 'number' || !Number.isFinite(v)) return '—';
    let x = v;
    let i = 0;
    while (x >= 1024 && i < UNITS.length - 1) { x /= 1024; i++; }
    const text = (x >= 100 || i === 0) ? String(Math.round(x)) : x.toFixed(1);
    return text + ' ' + UNITS[i];
  }

  function fmtSpeed(b) { return b > 0 ? fmtBytes(b) + '/s' : '—'; }

  function fmtSecs(s) {
    const t = Math.round(Number(s));
    if (!(t > 0)) return '—';
    const h = Math.floor(t / 3600);
    const m = Math.floor((t % 3600) / 60);
    const sec = t % 60;
    if (h > 0) return h + 'h ' + m + 'm';
    if (m > 0) return m + 'm ' + sec + 's';
    return sec + 's';
  }

  function fmtEta(total, received, speed) {
    if (total === null || total === undefined || !speed) return '—';
    const s = Math.round(Math.max(total - (received || 0), 0) / speed);
    return s === 0 ? '0s' : fmtSecs(s);
  }

  function pct(total, received) {
    if (!total) return 0;
    return Math.min(100, Math.round((received || 0) / total * 100));
  }

  function shortHash(h) {
    if (!h) return '';
    const s = String(h);
    return s.length <= 16 ? s : s.slice(0, 8) + '…' + s.slice(-8);
  }

  function firstIpv4(iface) {
    const ips = iface && Array.isArray(iface.ips) ? iface.ips : [];
    const ip = ips.find((a) => !String(a).includes(':'));
    return ip === undefined ? '' : String(ip);
  }

  function ifaceLabel(name) {
    if (!name) return '';
    const iface = interfaces.find((i) => i && i.name === name);
    const ip = firstIpv4(iface);
    return ip ? name + ' · ' + ip : String(name);
  }

  // Name, IPv4 address and hardware address of a NetInterface, those present.
  function ifaceFullLabel(iface) {
    return [iface.name, firstIpv4(iface), iface.mac].filter((x) => x).map(String).join(' · ');
  }

  function effectiveIfaces(d) {
    if (Array.isArray(d.bound_ifaces) && d.bound_ifaces.length) return d.bound_ifaces.slice();
    if (d.bound_iface) return [d.bound_iface];
    if (d.interface) return [d.interface];
    return [];
  }

  function ifaceChipHtml(d) {
    const names = effectiveIfaces(d);
    if (!names.length) return '';
    const speeds = d.state === 'running' ? d.iface_speeds : d.iface_avg_speeds;
    const list = Array.isArray(speeds) ? speeds : [];
    const entries = names.map((name) => {
      const entry = list.find((s) => s && s.name === name);
      const sp = entry ? Number(entry.speed_bps) || 0 : 0;
      return esc(ifaceLabel(name)) + (sp > 0 ? ' <b class="iface-speed">' + esc(fmtSpeed(sp)) + '</b>' : '');
    });
    return ICON.wifi + ' vía ' + entries.join(' · ');
  }

  function pad2(n) { return String(n).padStart(2, '0'); }
  function fmtDate(ts) {
    if (!ts) return '';
    const d = new Date(ts * 1000);
    if (Number.isNaN(d.getTime())) return '';
    const now = new Date();
    const hm = pad2(d.getHours()) + ':' + pad2(d.getMinutes());
    if (d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()) {
      return 'hoy ' + hm;
    }
    return pad2(d.getDate()) + '/' + pad2(d.getMonth() + 1) + '/' + d.getFullYear() + ' ' + hm;
  }

  function stateLabel(s) {
    if (typeof s === 'string' && hasOwn(STATE_META, s)) return STATE_META[s];
    return { label: s === null || s === undefined ? '' : String(s), cls: 'queued' };
  }

  function matchesFilter(d, f) {
    switch (f) {
      case 'active': return d.state === 'running' || d.state === 'queued';
      case 'paused': return d.state === 'paused';
      case 'completed': return d.state === 'completed';
      case 'failed': return d.state === 'failed' || d.state === 'cancelled';
      default: return true;
    }
  }

  // ───────────────────────── filters ─────────────────────────

  function setFilter(key) {
    filter = key;
    try { window.localStorage.setItem(FILTER_STORAGE_KEY, key); } catch (_) { /* storage refused: keep it in memory */ }
    renderChipCounts();
    renderList();
  }

  function restoreFilter() {
    try {
      const stored = window.localStorage.getItem(FILTER_STORAGE_KEY);
      if (FILTER_KEYS.includes(stored)) filter = stored;
    } catch (_) { /* storage unavailable: stay on "all" */ }
  }

  // ───────────────────────── toasts ─────────────────────────

  function toast(msg, kind, onClick) {
    const box = $('toasts');
    if (!box) return null;
    const el = document.createElement('div');
    el.className = 'toast' + (kind ? ' ' + kind : '');
    const text = document.createElement('span');
    text.textContent = String(msg);
    el.appendChild(text);
    if (typeof onClick === 'function') {
      el.classList.add('clickable');
      el.setAttribute('role', 'button');
      el.tabIndex = 0;
      const act = document.createElement('span');
      act.className = 'toast-action';
      act.textContent = 'Ver activas →';
      el.appendChild(act);
      const run = () => { el.remove(); onClick(); };
      el.addEventListener('click', run);
      el.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); run(); }
      });
    }
    box.appendChild(el);
    setTimeout(() => el.remove(), TOAST_MS);
    return el;
  }

  // ───────────────────────── totals and global bar ─────────────────────────

  function renderStats() {
    const all = Array.from(downloads.values());
    let running = 0;
    let done = 0;
    let speed = 0;
    let bytes = 0;
    let eta = 0;
    for (const d of all) {
      if (d.state === 'running') {
        running++;
        const sp = Number(d.speed_bps) || 0;
        if (d.total !== null && d.total !== undefined && sp > 0) {
          eta = Math.max(eta, Math.max(d.total - (Number(d.received) || 0), 0) / sp);
        }
      }
      if (d.state === 'completed') done++;
      speed += Number(d.speed_bps) || 0;
      bytes += Number(d.received) || 0;
    }
    const set = (id, text) => { const el = $(id); if (el) el.textContent = text; };
    set('statActive', String(running));
    set('statDone', String(done));
    set('statSpeed', fmtSpeed(speed));
    set('statBytes', fmtBytes(bytes));
    set('statEta', fmtSecs(Math.round(eta)));
    renderGlobalProgress();
    renderChipCounts();
  }

  function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }

  function renderGlobalProgress() {
    const box = $('globalProgress');
    const fill = $('gpFill');
    const pctEl = $('gpPct');
    const sub = $('gpSub');
    if (!box || !fill || !pctEl || !sub) return;
    const all = Array.from(downloads.values());
    const known = (d) => d.total !== null && d.total !== undefined;
    const active = all.filter((d) => ACTIVE.has(d.state) && known(d));
    const pausedPool = all.filter((d) => d.state === 'paused' && known(d));
    const resumable = all.filter((d) => (d.state === 'paused' || d.state === 'failed') && known(d));
    if (!active.length && !resumable.length) {
      box.classList.add('hidden');
      updateDockProgress(null);
      return;
    }
    box.classList.remove('hidden');
    const pool = active.length ? active.concat(pausedPool) : resumable;
    let total = 0;
    let received = 0;
    for (const d of pool) {
      total += Number(d.total) || 0;
      received += Math.min(Number(d.received) || 0, Number(d.total) || 0);
    }
    const p = total === 0 ? 0 : Math.min(100, Math.round(received / total * 100));
    fill.style.width = p + '%';
    fill.classList.toggle('running', all.some((d) => d.state === 'running'));
    pctEl.textContent = p + '%';
    const track = $('gpTrack');
    if (track) track.setAttribute('aria-valuenow', String(p));
    updateDockProgress(p);

    const n = all.filter((d) => ACTIVE.has(d.state)).length;
    const m = all.filter((d) => d.state === 'paused').length;
    const f = all.filter((d) => d.state === 'failed').length;
    const amounts = fmtBytes(received) + ' de ' + fmtBytes(total);
    if (n > 0) {
      const parts = [plural(n, 'descarga activa', 'descargas activas')];
      if (m > 0) parts.push(plural(m, 'pausada', 'pausadas'));
      if (f > 0) parts.push(plural(f, 'fallida', 'fallidas'));
      sub.textContent = parts.join(' · ') + ' · ' + amounts;
    } else {
      sub.textContent = plural(m + f, 'pausada/fallida', 'pausadas/fallidas') + ' · ' + amounts;
    }

    const btn = $('gpToggleBtn');
    if (btn) {
      const anyActive = n > 0;
      const label = anyActive ? 'Pausar todas las descargas activas' : 'Reanudar todas las descargas';
      btn.innerHTML = anyActive ? ICON.pause : ICON.play;
      btn.title = label;
      btn.setAttribute('aria-label', label);
      btn.classList.toggle('resume', !anyActive);
    }
  }

  // The taskbar indicator of our window; the shell is called once per change
  // of the whole percentage, and never waited for.
  function updateDockProgress(p) {
    if (!inShell) return;
    const whole = p === null || p === undefined ? null : Math.round(p);
    if (whole !== null && !Number.isFinite(whole)) return;
    if (whole === lastDockPct) return;
    lastDockPct = whole;
    Promise.resolve().then(() => {
      const w = bridge.window;
      if (!w || typeof w.setProgress !== 'function') throw new Error('la ventana no ofrece barra de progreso');
      return whole === null ? w.setProgress('none', 0) : w.setProgress('normal', whole);
    }).catch((e) => console.warn('[dock progress]', e));
  }

  async function toggleAllDownloads() {
    try {
      const all = Array.from(downloads.values());
      let targets = all.filter((d) => ACTIVE.has(d.state));
      let cmd = 'pause_download';
      let word = 'Pausadas';
      if (!targets.length) {
        targets = all.filter((d) => d.state === 'paused' || d.state === 'failed');
        cmd = 'resume_download';
        word = 'Reanudadas';
      }
      if (!targets.length) return;
      const results = await Promise.allSettled(targets.map((d) => invoke(cmd, { id: d.id })));
      const ok = results.filter((r) => r.status === 'fulfilled').length;
      if (ok > 0) toast(word + ' ' + ok + ' descarga' + (ok === 1 ? '' : 's'), 'ok');
      else toast('No se pudo aplicar la acción a ninguna descarga', 'err');
      await refreshState();
    } catch (e) {
      console.error('[toggleAll]', e);
      toast('No se pudo completar la acción: ' + errText(e), 'err');
    }
  }

  // ───────────────────────── state sync ─────────────────────────

  async function refreshState() {
    refreshesPending++;
    let snapshot;
    try {
      snapshot = await invoke('get_state');
    } catch (e) {
      refreshesPending--;
      if (refreshesPending === 0 && queuedEvents.length) applyQueuedEvents(true);
      throw e;
    }
    const snap = snapshot && typeof snapshot === 'object' ? snapshot : {};
    const list = Array.isArray(snap.downloads) ? snap.downloads : [];
    downloads = new Map(list.filter((d) => d && d.id !== undefined).map((d) => [d.id, d]));
    refreshesPending--;
    applyQueuedEvents(false);
    proxyState = snap.proxy ? snap.proxy : null;
    if (snap.settings && typeof snap.settings === 'object') settingsState = snap.settings;
    renderProxyPill();
    renderIfPill();
    hydrateProxyForm();
    await loadInterfaces();
    hydratePerfForm();
    renderList();
    renderStats();
    const dest = $('destInput');
    if (!list.length && dest && !dest.value) dest.value = snap.default_dir ? String(snap.default_dir) : '';
  }

  function applyQueuedEvents(render) {
    const pending = queuedEvents;
    queuedEvents = [];
    for (const d of pending) applyDownloadUpdate(d);
    if (render && pending.length) { renderList(); renderStats(); }
  }

  function applyDownloadUpdate(d) {
    const prev = downloads.get(d.id);
    downloads.set(d.id, d);
    const verdictNew = (d.hash_valid === true || d.hash_valid === false) &&
      (!prev || prev.hash_valid === null || prev.hash_valid === undefined);
    if (verdictNew) {
      if (d.hash_valid) toast('✓ Hash SHA-256 correcto en “' + d.filename + '”', 'ok');
      else toast('✗ Hash SHA-256 incorrecto en “' + d.filename + '” — se marcó como error', 'err');
    }
  }

  function onDownloadUpdated(ev) {
    let d = ev ? ev.payload : null;
    if (typeof d === 'string') {
      try { d = JSON.parse(d); } catch (_) { return; }
    }
    if (!d || typeof d !== 'object' || d.id === undefined || d.id === null) return;
    if (refreshesPending > 0) { queuedEvents.push(d); return; }
    applyDownloadUpdate(d);
    renderList();
    renderStats();
  }

  async function showAutoResumeNotice(attempt) {
    let names;
    try {
      names = await invoke('take_auto_resume_notice');
    } catch (e) {
      console.warn('[auto-resume notice]', e);
      return;
    }
    if (!Array.isArray(names) || !names.length) {
      if (attempt === 0) setTimeout(() => { showAutoResumeNotice(1); }, 250);
      return;
    }
    let listed = names.slice(0, 3).map((n) => '“' + n + '”').join(', ');
    if (names.length > 3) listed += ' y ' + (names.length - 3) + ' más';
    const msg = names.length === 1
      ? 'Se reanudó automáticamente: ' + listed
      : 'Se reanudaron ' + names.length + ' descargas automáticamente: ' + listed;
    toast(msg, 'ok', () => {
      setFilter('active');
      const chips = $('filterChips');
      if (chips && chips.scrollIntoView) chips.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
      const chip = $('chip-active');
      if (chip) {
        chip.classList.remove('pulse');
        void chip.offsetWidth; // restart the animation
        chip.classList.add('pulse');
        setTimeout(() => chip.classList.remove('pulse'), 1000);
      }
    });
  }

  async function init() {
    window.addEventListener('error', (e) => {
      if (e && e.target && e.target !== window && e.target.nodeType === 1) return;
      console.error('[global error]', e && e.message, e && e.error);
      toast('Error de interfaz: ' + ((e && e.message) || 'desconocido'), 'err');
    });
    window.addEventListener('unhandledrejection', (e) => {
      console.error('[unhandled rejection]', e.reason);
      toast('Error: ' + errText(e.reason), 'err');
    });
    restoreFilter();
    initForm();
    try {
      await refreshState();
    } catch (e) {
      console.error('[refreshState]', e);
      toast('No se pudo cargar el estado: ' + errText(e), 'err');
    }
    showAutoResumeNotice(0);
    try {
      await listen('download-updated', onDownloadUpdated);
    } catch (e) {
      console.error('[listen]', e);
      toast('No se pudieron registrar eventos: ' + errText(e), 'err');
    }
  }

  // ───────────────────────── download list ─────────────────────────

  function renderList() {
    const list = $('list');
    const all = Array.from(downloads.values());
    const shown = all.filter((d) => matchesFilter(d, filter))
      .sort((a, b) => (Number(b.created_at) || 0) - (Number(a.created_at) || 0));
    if (list) {
      const wanted = new Set(shown.map((d) => String(d.id)));
      const cards = new Map();
      for (const el of Array.from(list.children)) {
        if (!el.classList.contains('dl')) continue;
        if (!wanted.has(el.dataset.id)) el.remove();
        else cards.set(el.dataset.id, el);
      }
      shown.forEach((d, i) => {
        let card = cards.get(String(d.id));
        const at = list.children[i] || null;
        if (!card) {
          card = renderCard(d);
          card.style.animationDelay = Math.min(i, 8) * 55 + 'ms';
          list.insertBefore(card, at);
        } else {
          if (card !== at) list.insertBefore(card, at);
          updateCard(card, d);
        }
      });
    }
    const toolbar = $('toolbar');
    if (toolbar) toolbar.classList.toggle('hidden', all.length === 0);
    const clear = $('clearDoneBtn');
    if (clear) clear.disabled = !all.some((d) => TERMINAL.has(d.state));
    const empty = $('empty');
    if (empty) empty.classList.toggle('hidden', all.length > 0);
    const emptyFilter = $('emptyFilter');
    if (emptyFilter) emptyFilter.classList.toggle('hidden', !(all.length > 0 && shown.length === 0));
  }

  function renderCard(d) {
    const card = document.createElement('div');
    card.className = 'dl ' + stateLabel(d.state).cls;
    card.dataset.id = String(d.id);
    card.dataset.state = String(d.state);
    card.innerHTML = cardMarkup(d);
    mountActions(card, d);
    return card;
  }

  function sizeHtml(d) {
    if (d.total !== null && d.total !== undefined) {
      return '<b>' + esc(fmtBytes(d.received)) + '</b> / ' + esc(fmtBytes(d.total));
    }
    return '<b>' + esc(fmtBytes(d.received)) + '</b> · tamaño desconocido';
  }
  function speedText(d) { return d.state === 'running' ? fmtSpeed(d.speed_bps) : '—'; }
  function etaText(d) { return 'ETA ' + (d.state === 'running' ? fmtEta(d.total, d.received, d.speed_bps) : '—'); }
  function segConnText(d) {
    const conn = d.connections ? d.connections : d.segments;
    return d.segments + ' seg. · ' + conn + ' conex.';
  }

  const RANGE_TITLE = 'El servidor ignora las peticiones de rango (responde 200 en vez de 206), por lo que se descargó en un solo flujo';
  const IFACE_TITLE = 'Interfaz por la que sale el tráfico y su velocidad (en vivo o media)';
  const SRC_TITLE = 'IP de origen real del socket (no solo la de la interfaz)';

  function rangeChipHtml() { return '<span class="dl-flag" title="' + esc(RANGE_TITLE) + '">1 flujo · servidor sin rangos</span>'; }
  function ifaceSpanHtml(markup) { return '<span class="dl-iface" title="' + esc(IFACE_TITLE) + '">' + markup + '</span>'; }
  function srcInner(d) { return ICON.mapPin + esc(d.src_ips.map(String).join(', ')); }
  function hasSrc(d) { return Array.isArray(d.src_ips) && d.src_ips.length > 0; }

  function metaHtml(d) {
    const parts = [
      '<span>' + sizeHtml(d) + '</span>',
      '<span>' + esc(speedText(d)) + '</span>',
      '<span>' + esc(etaText(d)) + '</span>',
      '<span>' + esc(segConnText(d)) + '</span>',
    ];
    if (d.range_fallback === true) parts.push(rangeChipHtml());
    if (d.completed_at) parts.push('<span class="dl-date">' + ICON.check + esc(fmtDate(d.completed_at)) + '</span>');
    const ih = ifaceChipHtml(d);
    if (ih) parts.push(ifaceSpanHtml(ih));
    if (hasSrc(d)) parts.push('<span class="dl-src" title="' + esc(SRC_TITLE) + '">' + srcInner(d) + '</span>');
    const limits = [];
    if (d.max_connections) limits.push('máx ' + d.max_connections + ' conex.');
    if (d.max_speed_kbps) limits.push('máx ' + d.max_speed_kbps + ' KB/s');
    if (limits.length) parts.push('<span class="dl-limit">' + ICON.settings + esc(limits.join(' · ')) + '</span>');
    return parts.join('');
  }

  function cardMarkup(d) {
    const st = stateLabel(d.state);
    const running = d.state === 'running';
    const p = pct(d.total, d.received);
    const shownUrl = maskUrl(d.url);
    const lower = String(d.url || '').toLowerCase();
    const proto = lower.startsWith('ftps://') ? 'FTPS' : lower.startsWith('ftp://') ? 'FTP' : '';
    return '<div class="dl-head">' +
        '<div class="dl-name-wrap">' +
          '<div class="dl-name" title="' + esc(d.filename) + '">' + esc(d.filename) + '</div>' +
          '<div class="dl-url" title="' + esc(shownUrl) + '">' +
            '<span class="dl-url-text">' + (proto ? '<span class="proto">' + proto + '</span>' : '') + esc(shownUrl) + '</span>' +
            '<button type="button" class="btn icon-btn url-copy" data-url="' + esc(d.url) + '" title="Copiar URL de la descarga" aria-label="Copiar URL">' + ICON.link + '</button>' +
          '</div>' +
        '</div>' +
        '<span class="dl-pct' + (running ? ' live' : '') + '">' + (d.total ? p + '%' : '') + '</span>' +
        '<span class="badge ' + st.cls + '"><span class="dot"></span>' + esc(st.label) + '</span>' +
        '<div class="dl-actions" data-actions></div>' +
      '</div>' +
      '<div class="dl-progress"><div class="fill' + (running ? ' running' : '') + '" style="width:' + p + '%"></div></div>' +
      renderSegStrip(d, running) +
      '<div class="dl-meta">' + metaHtml(d) + '</div>' +
      hashSectionHtml(d) +
      (d.error !== null && d.error !== undefined && d.error !== '' ? '<div class="dl-error">' + esc(d.error) + '</div>' : '');
  }

  function segBar(done, span, running) {
    const p = Math.min(Math.round(done / span * 100), 100);
    const cls = p >= 100 ? 'done' : (running && p > 0) ? 'active' : p > 0 ? 'partial' : '';
    return {
      cls: 'seg' + (cls ? ' ' + cls : ''),
      height: Math.max(p, 4) + '%',
      title: (i) => 'Parte ' + (i + 1) + ': ' + fmtBytes(done) + ' / ' + fmtBytes(Math.round(span)) + ' (' + p + '%)',
    };
  }

  function segCount(d) { return Math.max(0, Math.min(Number(d.segments) || 0, 256)); }

  function renderSegStrip(d, running) {
    if (!d.total || !(d.segments > 1) || !Array.isArray(d.seg_progress) || !d.seg_progress.length) return '';
    const span = d.total / d.segments;
    let html = '<div class="dl-segs" title="Progreso por parte">';
    for (let i = 0; i < segCount(d); i++) {
      const b = segBar(Number(d.seg_progress[i]) || 0, span, running);
      html += '<div class="' + b.cls + '" style="height:' + b.height + '" title="' + esc(b.title(i)) + '"></div>';
    }
    return html + '</div>';
  }

  function hashSectionHtml(d) {
    if (d.sha256) {
      let attrs = ' data-hash="' + esc(d.sha256) + '"';
      if (d.expected_sha256) attrs += ' data-expected="' + esc(d.expected_sha256) + '"';
      if (d.hash_valid === true || d.hash_valid === false) attrs += ' data-valid="' + d.hash_valid + '"';
      return '<div class="dl-hash"' + attrs + '>' + hashRowInner(d.sha256, d.expected_sha256, d.hash_valid) + '</div>';
    }
    if (d.hashing) {
      const validating = !!d.expected_sha256;
      const title = validating ? 'Comparando el archivo descargado con el hash SHA-256 esperado…'
        : 'Calculando el hash SHA-256 del archivo descargado…';
      return '<div class="dl-hash hashing" title="' + esc(title) + '">' +
        '<span class="hash-spin">' + ICON.spinner + '</span><span class="dl-hash-label">SHA-256</span>' +
        '<span class="hashing-text">' + (validating ? 'Validando hash SHA-256…' : 'Calculando hash SHA-256…') + '</span></div>';
    }
    return '';
  }

  function hashButtons(verifyTitle) {
    return '<button type="button" class="btn icon-btn hash-copy" title="Copiar hash completo" aria-label="Copiar hash">' + ICON.copy + '</button>' +
      '<button type="button" class="btn icon-btn hash-recalc" title="Recalcular el hash del archivo en disco (por si cambió)" aria-label="Recalcular hash">' + ICON.refresh + '</button>' +
      '<button type="button" class="btn icon-btn hash-verify" title="' + esc(verifyTitle) + '" aria-label="Comparar hash">' + ICON.search + '</button>';
  }

  function hashRowInner(hash, expected, valid) {
    let verdict;
    if (valid === true) verdict = '<span class="hash-result ok">✓ Hash coincide</span>';
    else if (valid === false) verdict = '<span class="hash-result bad">✗ Hash NO coincide</span>';
    else verdict = '<button type="button" class="hash-hint" title="No se proporcionó un hash esperado al descargar. Pulsa para pegar el hash del original y comparar.">sin hash esperado · comparar</button>';
    return '<span class="dl-hash-label">SHA-256</span>' +
      '<code class="dl-hash-val" title="' + esc(hash) + '">' + esc(shortHash(hash)) + '</code>' +
      verdict + hashButtons('Comparar con el hash del original');
  }

  function hashValidFromRow(row) {
    const v = row.dataset.valid;
    return v === 'true' ? true : v === 'false' ? false : null;
  }

  function updateCard(card, d) {
    const prevState = card.dataset.state;
    card.dataset.state = String(d.state);
    card.className = 'dl ' + stateLabel(d.state).cls;
    const needsRebuild =
      String(d.state) !== prevState ||
      (d.total && d.segments > 1 && Array.isArray(d.seg_progress) && d.seg_progress.length && !card.querySelector('.dl-segs')) ||
      (d.sha256 && !card.querySelector('.dl-hash:not(.hashing)')) ||
      (d.hashing && !d.sha256 && !card.querySelector('.dl-hash.hashing'));
    if (needsRebuild) {
      card.innerHTML = cardMarkup(d);
      mountActions(card, d);
      return;
    }
    const running = d.state === 'running';
    const p = pct(d.total, d.received);
    const pctEl = card.querySelector('.dl-pct');
    if (pctEl) {
      pctEl.textContent = d.total ? p + '%' : '';
      pctEl.classList.toggle('live', running);
    }
    const fill = card.querySelector('.dl-progress .fill');
    if (fill) {
      fill.style.width = p + '%';
      fill.classList.toggle('running', running);
    }
    if (d.total) {
      const span = d.total / d.segments;
      card.querySelectorAll('.dl-segs .seg').forEach((bar, i) => {
        const b = segBar(Number((d.seg_progress || [])[i]) || 0, span, running);
        bar.className = b.cls;
        bar.style.height = b.height;
        bar.title = b.title(i);
      });
    }
    const meta = card.querySelector('.dl-meta');
    if (!meta) return;
    const spans = meta.children;
    if (spans[0]) spans[0].innerHTML = sizeHtml(d);
    if (spans[1]) spans[1].textContent = speedText(d);
    if (spans[2]) spans[2].textContent = etaText(d);
    if (spans[3]) spans[3].textContent = segConnText(d);

    const flag = meta.querySelector('.dl-flag');
    if (d.range_fallback === true && !flag && spans[3]) spans[3].insertAdjacentHTML('afterend', rangeChipHtml());
    if (d.range_fallback !== true && flag) flag.remove();

    const insertBeforeFirst = (html, selectors) => {
      for (const sel of selectors) {
        const ref = meta.querySelector(sel);
        if (ref) { ref.insertAdjacentHTML('beforebegin', html); return; }
      }
      meta.insertAdjacentHTML('beforeend', html);
    };
    const ih = ifaceChipHtml(d);
    const ifaceEl = meta.querySelector('.dl-iface');
    if (ih && ifaceEl) ifaceEl.innerHTML = ih;
    else if (ih) insertBeforeFirst(ifaceSpanHtml(ih), ['.dl-src', '.dl-limit']);
    else if (ifaceEl) ifaceEl.remove();

    const srcEl = meta.querySelector('.dl-src');
    if (hasSrc(d) && srcEl) srcEl.innerHTML = srcInner(d);
    else if (hasSrc(d)) insertBeforeFirst('<span class="dl-src" title="' + esc(SRC_TITLE) + '">' + srcInner(d) + '</span>', ['.dl-limit']);
    else if (srcEl) srcEl.remove();
  }

  // ───────────────────────── card actions ─────────────────────────

  // A command's effect comes back as an event that rebuilds the card with fresh
  // buttons, so a clicked button stays disabled while that happens; when the
  // command fails, or the action has no visible effect on the card (`reenable`),
  // the button is enabled again.
  function actionBtn(icon, title, action, opts) {
    const reenable = !!(opts && opts.reenable);
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn icon-btn';
    b.innerHTML = icon;
    b.title = title;
    b.setAttribute('aria-label', title);
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      b.disabled = true;
      let result;
      try {
        result = action();
      } catch (err) {
        b.disabled = false;
        toast(errText(err), 'err');
        return;
      }
      if (result && typeof result.then === 'function') {
        result.then(() => { if (reenable) b.disabled = false; },
          (err) => { b.disabled = false; toast(errText(err), 'err'); });
      } else if (reenable) {
        b.disabled = false;
      }
    });
    return b;
  }

  function cmd(name, id) { return () => invoke(name, { id }); }
  function removeDownload(id) { return invoke('remove_download', { id }).then(() => refreshState()); }

  function actionButtons(d) {
    const id = d.id;
    const out = [];
    const resume = () => actionBtn(ICON.play, 'Reanudar', cmd('resume_download', id));
    const cancel = () => actionBtn(ICON.x, 'Cancelar', cmd('cancel_download', id));
    const remove = () => actionBtn(ICON.trash, 'Quitar', () => removeDownload(id));
    switch (d.state) {
      case 'running':
        out.push(actionBtn(ICON.pause, 'Pausar', cmd('pause_download', id)), cancel());
        break;
      case 'paused':
        out.push(resume());
        if (!isFtpUrl(d.url)) out.push(ifaceEditBtn(d));
        out.push(cancel());
        break;
      case 'failed':
        out.push(resume());
        if (!isFtpUrl(d.url)) out.push(ifaceEditBtn(d));
        out.push(cancel(), remove());
        break;
      case 'completed':
        out.push(actionBtn(ICON.folder, 'Mostrar en Finder', cmd('reveal_in_finder', id), { reenable: true }),
          actionBtn(ICON.compare, 'Comparar con otro archivo', () => { openCompareWith(d.dest_path); }, { reenable: true }),
          remove());
        break;
      case 'cancelled':
        out.push(remove());
        break;
      default:
        break;
    }
    return out;
  }

  function mountActions(card, d) {
    const box = card.querySelector('.dl-actions');
    if (!box) return;
    for (const b of actionButtons(d)) box.appendChild(b);
  }

  function ifaceEditBtn(d) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn icon-btn';
    b.innerHTML = ICON.globe;
    b.title = 'Cambiar interfaces (solo en pausa)';
    b.setAttribute('aria-label', 'Cambiar interfaces (solo en pausa)');
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      toggleIfaceEditor(b, d);
    });
    return b;
  }

  function ifaceEditChips(selected) {
    if (!interfaces.length) return '<span class="iface-chip-none">Sin interfaces detectadas</span>';
    return interfaces.map((i) => {
      const onNow = selected.has(i.name);
      return '<button type="button" class="iface-chip' + (onNow ? ' on' : '') + '" data-iface="' + esc(i.name) +
        '" aria-pressed="' + onNow + '" title="' + esc(ifaceFullLabel(i)) + '">' + esc(i.name) + '</button>';
    }).join('');
  }

  async function toggleIfaceEditor(btn, d) {
    const card = btn.closest('.dl');
    if (!card) return;
    const existing = card.querySelector('.dl-iface-edit');
    if (existing) { existing.remove(); return; }
    if (!interfaces.length) await loadInterfaces();
    // The card may have been rebuilt, or a second click may have opened one, meanwhile.
    if (!btn.isConnected || card.querySelector('.dl-iface-edit')) return;
    // The latest record knows about a change saved since the buttons were built.
    const rec = downloads.get(d.id) || d;
    const selection = effectiveIfaces(rec);
    const ed = document.createElement('div');
    ed.className = 'dl-iface-edit';
    ed.innerHTML = '<div class="dl-iface-edit-head">Interfaces para reanudar <span class="hint">(vacío = la de Ajustes)</span></div>' +
      '<div class="iface-chips dl-iface-edit-chips">' + ifaceEditChips(new Set(selection)) + '</div>' +
      '<div class="dl-iface-edit-actions"><button type="button" class="btn primary iface-edit-save">Guardar</button>' +
      '<button type="button" class="btn ghost iface-edit-cancel">Cancelar</button></div>';
    const chipBox = ed.querySelector('.dl-iface-edit-chips');
    chipBox.addEventListener('click', (e) => {
      const chip = e.target.closest('.iface-chip');
      if (!chip || !chipBox.contains(chip)) return;
      const name = chip.dataset.iface;
      const at = selection.indexOf(name);
      if (at >= 0) selection.splice(at, 1); else selection.push(name);
      const onNow = at < 0;
      chip.classList.toggle('on', onNow);
      chip.setAttribute('aria-pressed', String(onNow));
    });
    const save = ed.querySelector('.iface-edit-save');
    save.addEventListener('click', async () => {
      // Only what is visibly selected is sent: a name the system stopped listing
      // has no chip to switch off, and sending it would block a return to the
      // settings' interface.
      const shown = new Set(Array.from(chipBox.querySelectorAll('.iface-chip')).map((c) => c.dataset.iface));
      const names = selection.filter((n) => shown.has(n));
      save.disabled = true;
      try {
        await invoke('set_download_interfaces', { id: d.id, interfaces: names });
        toast(names.length ? 'Interfaces actualizadas: ' + names.join(', ') : 'Usará la interfaz de Ajustes', 'ok');
        await refreshState();
        ed.remove();
      } catch (e) {
        save.disabled = false;
        toast(errText(e), 'err');
      }
    });
    ed.querySelector('.iface-edit-cancel').addEventListener('click', () => ed.remove());
    const meta = card.querySelector('.dl-meta');
    if (meta) meta.insertAdjacentElement('afterend', ed); else card.appendChild(ed);
  }

  async function copyText(text, okMsg, failMsg) {
    const value = String(text === null || text === undefined ? '' : text);
    if (inShell) {
      try {
        await invoke('clipboard_write_text', { text: value });
        toast(okMsg, 'ok');
        return;
      } catch (_) { /* fall back to the web view's clipboard */ }
    }
    try {
      await navigator.clipboard.writeText(value);
      toast(okMsg, 'ok');
    } catch (_) {
      toast(failMsg, 'err');
    }
  }
  function copyHash(text) { return copyText(text, 'Hash copiado al portapapeles', 'No se pudo copiar el hash'); }
  function copyUrl(text) { return copyText(text, 'URL copiada al portapapeles', 'No se pudo copiar la URL'); }

  // ───────────────────────── SHA-256 row ─────────────────────────

  function openHashVerify(row) {
    row.classList.add('verifying');
    row.innerHTML = '<span class="dl-hash-label">SHA-256</span>' +
      '<input type="text" class="hash-input" placeholder="Pega el hash del original…" aria-label="Hash original" spellcheck="false" autocomplete="off">' +
      '<button type="button" class="btn icon-btn hash-go" title="Comparar">' + ICON.check + '</button>' +
      '<button type="button" class="btn icon-btn hash-cancel" title="Cancelar">' + ICON.x + '</button>';
    const input = row.querySelector('.hash-input');
    if (input) input.focus();
  }

  function runHashCompare(row) {
    const input = row.querySelector('.hash-input');
    if (!input) return;
    const ref = String(row.dataset.hash || '').trim().toLowerCase();
    const typed = input.value.trim().replace(/^sha-?256:?\s*/i, '').toLowerCase();
    const match = ref !== '' && ref === typed;
    row.classList.remove('verifying');
    row.innerHTML = '<span class="dl-hash-label">SHA-256</span>' +
      '<code class="dl-hash-val" title="' + esc(row.dataset.hash) + '">' + esc(shortHash(row.dataset.hash)) + '</code>' +
      (match ? '<span class="hash-result ok">✓ Coincide</span>' : '<span class="hash-result bad">✗ No coincide</span>') +
      hashButtons('Comparar de nuevo');
    if (match) toast('✓ El hash coincide con el del original', 'ok');
    else toast('✗ El hash NO coincide con el del original', 'err');
  }

  function resetHashRow(row) {
    row.classList.remove('verifying');
    row.innerHTML = hashRowInner(row.dataset.hash, row.dataset.expected, hashValidFromRow(row));
  }

  function restoreHashRow(row) {
    if (!row.isConnected) return;
    row.classList.remove('hashing');
    row.innerHTML = hashRowInner(row.dataset.hash, row.dataset.expected, hashValidFromRow(row));
  }

  async function recalcHash(row) {
    const card = row.closest('.dl');
    if (!card) return;
    const id = card.dataset.id;
    row.classList.remove('verifying');
    row.classList.add('hashing');
    row.innerHTML = '<span class="dl-hash-label">SHA-256</span><span class="hash-spin">' + ICON.spinner +
      '</span><span class="hashing-text">Recalculando SHA-256…</span>';
    let r;
    try {
      r = await invoke('rehash_download', { id });
    } catch (e) {
      restoreHashRow(row);
      toast(errText(e), 'err');
      return;
    }
    if (!r || !r.sha256) {
      restoreHashRow(row);
      toast('No se pudo leer el archivo en disco', 'err');
      return;
    }
    if (r.changed && r.hash_valid === false) toast('✗ El archivo en disco cambió y ya NO coincide con el hash esperado', 'err');
    else if (r.changed) toast('✓ El archivo en disco cambió: hash recalculado', 'ok');
    else if (r.hash_valid === false) toast('✗ El hash NO coincide con el esperado', 'err');
    else if (r.hash_valid === true) toast('✓ El hash coincide con el esperado y el archivo no cambió', 'ok');
    else toast('✓ El hash es el mismo que el de la descarga', 'ok');
  }

  function onListClick(e) {
    const copyBtn = e.target.closest('.url-copy');
    if (copyBtn) {
      e.stopPropagation();
      copyUrl(copyBtn.dataset.url);
      return;
    }
    const row = e.target.closest('.dl-hash');
    if (!row) return;
    const hit = (cls) => e.target.closest('.' + cls);
    if (hit('hash-copy')) { e.stopPropagation(); copyHash(row.dataset.hash); }
    else if (hit('hash-recalc')) { e.stopPropagation(); recalcHash(row); }
    else if (hit('hash-hint') || hit('hash-verify')) { e.stopPropagation(); openHashVerify(row); }
    else if (hit('hash-go')) { e.stopPropagation(); runHashCompare(row); }
    else if (hit('hash-cancel')) { e.stopPropagation(); resetHashRow(row); }
  }

  function onListKeydown(e) {
    const input = e.target.closest && e.target.closest('.hash-input');
    if (!input) return;
    const row = input.closest('.dl-hash');
    if (!row) return;
    if (e.key === 'Enter') { e.preventDefault(); runHashCompare(row); }
    else if (e.key === 'Escape') resetHashRow(row);
  }

  function onListContextMenu(e) {
    const card = e.target.closest('.dl');
    if (!card) return;
    e.preventDefault();
    const rec = downloads.get(card.dataset.id);
    if (!rec) return;
    showContextMenu(e.clientX, e.clientY, cardContextItems(rec), { title: rec.filename });
  }

  // ───────────────────────── context menu ─────────────────────────

  function ctxItem(icon, label, fn, opts) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'ctx-item' + (opts && opts.danger ? ' danger' : '');
    b.setAttribute('role', 'menuitem');
    b.tabIndex = -1;
    b.innerHTML = '<span class="ctx-icon">' + icon + '</span><span class="ctx-label"></span>';
    b.querySelector('.ctx-label').textContent = label;
    b.addEventListener('click', () => {
      let result;
      try {
        result = fn();
      } catch (err) {
        toast(errText(err), 'err');
      }
      closeContextMenu();
      if (result && typeof result.then === 'function') result.then(null, (err) => toast(errText(err), 'err'));
    });
    return b;
  }

  function showContextMenu(x, y, items, opts) {
    const menu = $('ctxMenu');
    if (!menu) return;
    menu.textContent = '';
    if (opts && opts.title) {
      const head = document.createElement('div');
      head.className = 'ctx-head';
      head.textContent = String(opts.title);
      menu.appendChild(head);
    }
    for (const it of items) {
      if (it.sep) {
        const sep = document.createElement('div');
        sep.className = 'ctx-sep';
        sep.setAttribute('role', 'separator');
        menu.appendChild(sep);
      } else {
        menu.appendChild(ctxItem(it.icon, it.label, it.fn, { danger: it.danger }));
      }
    }
    menu.hidden = false;
    menu.setAttribute('aria-hidden', 'false');
    // Layout sizes, not the bounding box: the opening animation scales the menu.
    const left = Math.max(8, Math.min(x, window.innerWidth - menu.offsetWidth - 8));
    const top = Math.max(8, Math.min(y, window.innerHeight - menu.offsetHeight - 8));
    menu.style.left = left + 'px';
    menu.style.top = top + 'px';
    const first = menu.querySelector('.ctx-item');
    if (first) first.focus({ preventScroll: true });
  }

  function closeContextMenu() {
    const menu = $('ctxMenu');
    if (!menu) return;
    menu.hidden = true;
    menu.setAttribute('aria-hidden', 'true');
    menu.textContent = '';
  }

  function cardContextItems(d) {
    const id = d.id;
    const items = [{ icon: ICON.link, label: 'Copiar URL', fn: () => copyUrl(d.url) }];
    const sep = { sep: true };
    const pause = { icon: ICON.pause, label: 'Pausar', fn: cmd('pause_download', id) };
    const resume = { icon: ICON.play, label: 'Reanudar', fn: cmd('resume_download', id) };
    const cancel = { icon: ICON.x, label: 'Cancelar', fn: cmd('cancel_download', id) };
    const remove = { icon: ICON.trash, label: 'Quitar', fn: () => removeDownload(id), danger: true };
    switch (d.state) {
      case 'running': items.push(sep, pause, cancel); break;
      case 'paused': items.push(sep, resume, cancel); break;
      case 'failed': items.push(sep, resume, cancel, sep, remove); break;
      case 'completed':
        items.push(sep,
          { icon: ICON.folder, label: 'Mostrar en Finder', fn: cmd('reveal_in_finder', id) },
          { icon: ICON.compare, label: 'Comparar con otro archivo', fn: () => { openCompareWith(d.dest_path); } },
          sep, remove);
        break;
      case 'cancelled': items.push(sep, remove); break;
      default: break;
    }
    return items;
  }

  function onMenuKeydown(e) {
    const menu = $('ctxMenu');
    if (!menu || menu.hidden) return;
    const items = Array.from(menu.querySelectorAll('.ctx-item:not(:disabled)'));
    if (!items.length) return;
    const at = items.indexOf(document.activeElement);
    let next = null;
    switch (e.key) {
      case 'ArrowDown': next = items[(at + 1) % items.length]; break;
      case 'ArrowUp': next = items[at <= 0 ? items.length - 1 : at - 1]; break;
      case 'Home': next = items[0]; break;
      case 'End': next = items[items.length - 1]; break;
      case 'Enter':
      case ' ':
        e.preventDefault();
        if (at >= 0) items[at].click();
        return;
      default: return;
    }
    e.preventDefault();
    next.focus({ preventScroll: true });
  }

  function wireContextMenuDismissal() {
    const menu = $('ctxMenu');
    document.addEventListener('contextmenu', (e) => {
      if (menu && menu.contains(e.target)) { e.preventDefault(); return; }
      closeContextMenu();
    }, true);
    document.addEventListener('click', (e) => {
      if (menu && !menu.hidden && !e.composedPath().includes(menu)) closeContextMenu();
    });
    document.addEventListener('keydown', (e) => { if (e.key === 'Escape') closeContextMenu(); });
    document.addEventListener('scroll', () => { if (menu && !menu.hidden) closeContextMenu(); }, true);
    window.addEventListener('resize', () => { if (menu && !menu.hidden) closeContextMenu(); });
    window.addEventListener('blur', () => { if (menu && !menu.hidden) closeContextMenu(); });
    if (menu) menu.addEventListener('keydown', onMenuKeydown);
  }

  // ───────────────────────── chips and pills ─────────────────────────

  function renderChipCounts() {
    const all = Array.from(downloads.values());
    for (const [key] of FILTERS) {
      const chip = $('chip-' + key);
      if (!chip) continue;
      const count = chip.querySelector('.count');
      if (count) count.textContent = String(all.filter((d) => matchesFilter(d, key)).length);
      chip.classList.toggle('active', key === filter);
      chip.setAttribute('aria-selected', String(key === filter));
    }
  }

  function renderProxyPill() {
    const pill = $('proxyPill');
    const text = $('proxyPillText');
    if (!pill || !text) return;
    if (proxyState && proxyState.enabled) {
      pill.classList.add('on');
      text.textContent = String(proxyState.scheme || '').toUpperCase() + ' · ' + proxyState.host + ':' + proxyState.port;
    } else {
      pill.classList.remove('on');
      text.textContent = 'Sin proxy';
    }
  }

  function renderIfPill() {
    const pill = $('ifPill');
    const text = $('ifPillText');
    if (!pill || !text) return;
    const name = settingsState && settingsState.interface ? String(settingsState.interface).trim() : '';
    if (name) {
      pill.classList.remove('hidden');
      pill.classList.add('on', 'net');
      text.textContent = 'vía ' + name;
    } else {
      pill.classList.add('hidden');
      pill.classList.remove('on', 'net');
    }
  }

  // ───────────────────────── forms ─────────────────────────

  function toInt(v) { return typeof v === 'number' ? Math.trunc(v) : parseInt(String(v), 10); }
  function clampRange(v, lo, hi, fallback) {
    const n = toInt(v);
    if (Number.isNaN(n)) return fallback;
    return Math.min(hi, Math.max(lo, n));
  }
  function clampSegments(v) { return clampRange(v, 1, 16, 8); }
  function clampDlConnections(v) { return clampRange(v, 0, 16, 0); }
  function clampDlSpeed(v) { const n = toInt(v); return Number.isNaN(n) || n < 0 ? 0 : n; }
  function clampConnections(v) {
    const n = toInt(v);
    return Number.isNaN(n) ? clampRange(settingsState.max_connections, 1, 16, 4) : Math.min(16, Math.max(1, n));
  }
  function clampResumeBatch(v) { return clampRange(v, 0, 16, 3); }

  function setBusy(btn, busyText, icon, idleText, busy) {
    if (!btn) return;
    btn.disabled = busy;
    btn.innerHTML = busy ? ICON.spinner + '<span>' + busyText + '</span>' : icon + '<span>' + idleText + '</span>';
  }

  function buildMeta(url) {
    const conn = clampDlConnections(val('dlConnInput', '0'));
    const speed = clampDlSpeed(val('dlSpeedInput', '0'));
    const filename = val('nameInput').trim();
    const dest = val('destInput').trim();
    const hash = val('hashInput').trim();
    return {
      url,
      segments: clampSegments(val('segInput', '8')),
      connections: conn === 0 ? null : conn,
      max_speed_kbps: speed === 0 ? null : speed,
      interfaces: dlIfaces.slice(),
      interface: dlIfaces.length === 1 ? dlIfaces[0] : null,
      filename: filename || null,
      dest_dir: dest || null,
      expected_sha256: hash || null,
    };
  }

  async function startDownload() {
    if (startPending) return;
    const url = val('urlInput').trim();
    if (!url) { toast('Escribe una URL primero', 'err'); return; }
    startPending = true;
    const btn = $('startBtn');
    setBusy(btn, 'Iniciando…', ICON.download, 'Descargar', true);
    try {
      await invoke('start_download', { meta: buildMeta(url) });
      const input = $('urlInput');
      if (input) input.value = '';
      toast('Descarga iniciada', 'ok');
    } catch (e) {
      toast('No se pudo iniciar: ' + errText(e), 'err');
    } finally {
      startPending = false;
      setBusy(btn, '', ICON.download, 'Descargar', false);
    }
  }

  const DEMO_SAMPLE_DIR = '/home/demo/Descargas/Proyectos';
  const DEMO_SAMPLE_FILE = '/home/demo/Descargas/ubuntu.iso';

  async function pickDestFolder() {
    const field = $('destInput');
    const current = val('destInput').trim();
    let chosen;
    if (inShell) {
      const options = { directory: true, multiple: false, canCreateDirectories: true, title: 'Elegir carpeta de destino' };
      if (current) options.defaultPath = current;
      try {
        chosen = await invoke('dialog_open', { options });
      } catch (e) {
        toast('No se pudo abrir el navegador de carpetas: ' + errText(e), 'err');
        return;
      }
    } else {
      chosen = window.prompt('(demo) Navegador nativo de carpetas — escribe una ruta de destino:', current || DEMO_SAMPLE_DIR);
    }
    if (typeof chosen === 'string' && chosen.trim()) {
      if (field) field.value = chosen.trim();
      toast('Carpeta de destino: ' + chosen.trim(), 'ok');
    }
  }

  async function readClipboardText() {
    if (inShell) {
      try {
        const t = await invoke('clipboard_read_text');
        if (typeof t === 'string') return t;
      } catch (_) { /* fall back to the web view's clipboard */ }
    }
    return navigator.clipboard.readText();
  }

  async function pasteUrl() {
    let text;
    try {
      text = await readClipboardText();
    } catch (_) {
      toast('No se pudo acceder al portapapeles', 'err');
      return;
    }
    const t = String(text === null || text === undefined ? '' : text).trim();
    if (!t) { toast('El portapapeles está vacío', 'err'); return; }
    const input = $('urlInput');
    if (input) { input.value = t; input.focus(); }
    toast('URL pegada desde el portapapeles', 'ok');
  }

  async function clearFinished() {
    try {
      const n = Number(await invoke('clear_finished')) || 0;
      if (n > 0) {
        const s = n === 1 ? '' : 's';
        toast(n + ' descarga' + s + ' eliminada' + s, 'ok');
        await refreshState();
      }
    } catch (e) {
      toast(errText(e), 'err');
    }
  }

  function renderIfSelect() {
    const sel = $('netIfSelect');
    if (!sel) return;
    const keep = sel.value;
    sel.textContent = '';
    const add = (value, text) => {
      const o = document.createElement('option');
      o.value = value;
      o.textContent = text;
      sel.appendChild(o);
    };
    add('', 'Automática (predeterminada)');
    for (const i of interfaces) add(String(i.name), ifaceFullLabel(i));
    if (keep && !interfaces.some((i) => i.name === keep)) add(keep, keep + ' (no disponible)');
    sel.value = keep;
  }

  function renderDlIfChips() {
    const box = $('dlIfChips');
    const names = new Set(interfaces.map((i) => i.name));
    dlIfaces = dlIfaces.filter((n) => names.has(n));
    if (!box) return;
    if (!interfaces.length) {
      box.innerHTML = '<span class="iface-chip-none">Sin interfaces detectadas</span>';
      return;
    }
    box.innerHTML = interfaces.map((i) => {
      const onNow = dlIfaces.includes(i.name);
      return '<button type="button" class="iface-chip' + (onNow ? ' on' : '') + '" data-iface="' + esc(i.name) +
        '" title="' + esc(ifaceFullLabel(i)) + '" aria-pressed="' + onNow + '">' + esc(i.name) + '</button>';
    }).join('');
  }

  async function loadInterfaces() {
    try {
      const list = await invoke('list_interfaces');
      interfaces = Array.isArray(list) ? list.filter((i) => i && typeof i.name === 'string') : [];
    } catch (e) {
      toast('No se pudieron listar las interfaces: ' + errText(e), 'err');
    }
    renderIfSelect();
    renderDlIfChips();
  }

  function onDlChipClick(e) {
    const chip = e.target.closest('.iface-chip');
    if (!chip) return;
    const name = chip.dataset.iface;
    const at = dlIfaces.indexOf(name);
    if (at >= 0) dlIfaces.splice(at, 1); else dlIfaces.push(name);
    chip.classList.toggle('on', at < 0);
    chip.setAttribute('aria-pressed', String(at < 0));
  }

  async function savePerf() {
    const btn = $('perfSave');
    const sel = val('netIfSelect');
    const speed = toInt(val('speedInput', '0'));
    const resumeEl = $('resumeOnStart');
    const settings = {
      max_connections: clampConnections(val('connInput', '')),
      max_speed_kbps: Number.isNaN(speed) || speed < 0 ? 0 : speed,
      interface: sel ? sel : null,
      resume_on_start: !!(resumeEl && resumeEl.checked),
      max_auto_resume: $('resumeInput') ? clampResumeBatch(val('resumeInput')) : 3,
    };
    if (btn) btn.disabled = true;
    try {
      await invoke('set_settings', { settings });
      settingsState = settings;
      renderIfPill();
      const b = settings.max_speed_kbps ? settings.max_speed_kbps + ' KB/s' : 'sin límite';
      const c = settings.interface ? ', vía ' + settings.interface : '';
      let d = '';
      if (settings.resume_on_start) {
        d = ', reanudar al abrir' + (settings.max_auto_resume ? ' (máx ' + settings.max_auto_resume + ' a la vez)' : '');
      }
      toast('Rendimiento guardado (' + settings.max_connections + ' conex., ' + b + c + d + ')', 'ok');
    } catch (e) {
      toast(errText(e), 'err');
    } finally {
      if (btn) btn.disabled = false;
    }
  }

  async function saveProxy() {
    const btn = $('proxySave');
    const enabledEl = $('proxyEnabled');
    let config = null;
    if (enabledEl && enabledEl.checked) {
      const host = val('proxyHost').trim();
      const port = toInt(val('proxyPort'));
      // A proxy switched on must be usable: refusing here beats silently
      // sending "off" for a half-filled form.
      if (!host || Number.isNaN(port) || port < 1 || port > 65535) {
        toast('Indica un host y un puerto válido (1-65535) para activar el proxy', 'err');
        return;
      }
      const user = val('proxyUser').trim();
      const pass = val('proxyPass');
      config = {
        enabled: true,
        scheme,
        host,
        port,
        username: user || null,
        password: pass === '' ? null : pass,
      };
    }
    if (btn) btn.disabled = true;
    try {
      await invoke('set_proxy', { config });
      proxyState = config;
      renderProxyPill();
      toast(config ? 'Proxy guardado y activo' : 'Proxy desactivado', 'ok');
    } catch (e) {
      toast(errText(e), 'err');
    } finally {
      if (btn) btn.disabled = false;
    }
  }

  function setSchemeButtons() {
    const box = $('proxyScheme');
    if (!box) return;
    box.querySelectorAll('button[data-scheme]').forEach((b) => b.classList.toggle('active', b.dataset.scheme === scheme));
  }

  function hydrateProxyForm() {
    const p = proxyState;
    const set = (id, v) => { const el = $(id); if (el) el.value = v === null || v === undefined ? '' : String(v); };
    const sw = $('proxyEnabled');
    if (sw) sw.checked = !!(p && p.enabled);
    set('proxyHost', p ? p.host : '');
    set('proxyPort', p ? p.port : '');
    set('proxyUser', p ? p.username : '');
    set('proxyPass', p ? p.password : '');
    scheme = p && p.scheme ? String(p.scheme) : 'http';
    setSchemeButtons();
  }

  function hydratePerfForm() {
    const s = settingsState || {};
    const set = (id, v) => { const el = $(id); if (el) el.value = v === null || v === undefined ? '' : String(v); };
    set('connInput', s.max_connections);
    set('speedInput', s.max_speed_kbps);
    const sel = $('netIfSelect');
    if (sel) {
      const want = s.interface ? String(s.interface) : '';
      // A saved interface the system does not list keeps an option of its own,
      // so that saving the form does not silently switch it to "Automática".
      if (want && !Array.from(sel.options).some((o) => o.value === want)) {
        const o = document.createElement('option');
        o.value = want;
        o.textContent = want + ' (no disponible)';
        sel.appendChild(o);
      }
      sel.value = want;
    }
    const resume = $('resumeOnStart');
    if (resume) resume.checked = !!s.resume_on_start;
    set('resumeInput', s.max_auto_resume === null || s.max_auto_resume === undefined ? 3 : s.max_auto_resume);
    const batch = $('resumeBatch');
    if (batch) batch.classList.toggle('hidden', !s.resume_on_start);
  }

  // ───────────────────────── panels ─────────────────────────

  const PANELS = {
    proxy: { panel: 'proxyPanel', toggle: 'toggleProxyBtn' },
    compare: { panel: 'comparePanel', toggle: 'toggleCompareBtn' },
    history: { panel: 'historyPanel', toggle: 'toggleHistoryBtn' },
  };

  function setPanel(key, open) {
    const cfg = PANELS[key];
    const panel = $(cfg.panel);
    if (!panel) return;
    if (open) {
      for (const other of Object.keys(PANELS)) {
        if (other === key) continue;
        const op = $(PANELS[other].panel);
        if (op) op.classList.add('hidden');
        const ot = $(PANELS[other].toggle);
        if (ot) ot.setAttribute('aria-expanded', 'false');
      }
    }
    panel.classList.toggle('hidden', !open);
    const toggle = $(cfg.toggle);
    if (toggle) toggle.setAttribute('aria-expanded', String(!!open));
    const backdrop = $('backdrop');
    if (backdrop) {
      const anyOpen = Object.values(PANELS).some((p) => { const el = $(p.panel); return el && !el.classList.contains('hidden'); });
      backdrop.classList.toggle('hidden', !anyOpen);
    }
  }

  function isHidden(id) { const el = $(id); return !el || el.classList.contains('hidden'); }

  function setPanelOpen(open) {
    setPanel('proxy', open);
    if (open) { const sw = $('proxyEnabled'); if (sw) sw.focus(); }
  }

  function setCompareOpen(open) {
    setPanel('compare', open);
    if (!open) return;
    const res = $('cmpResult');
    if (res) res.classList.add('hidden');
    const a = $('cmpA');
    const b = $('cmpB');
    if (a && !a.value) a.focus();
    else if (b && !b.value) b.focus();
    else if (a) a.focus();
  }

  function setHistoryOpen(open) { setPanel('history', open); }

  function openCompareWith(path) {
    const a = $('cmpA');
    if (path && a) {
      a.value = String(path);
      const b = $('cmpB');
      if (b) b.value = '';
    }
    setCompareOpen(true);
  }

  function basename(path) {
    const s = String(path === null || path === undefined ? '' : path);
    const cut = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
    const tail = s.slice(cut + 1);
    return tail ? tail : s;
  }

  async function pickCompareFile(fieldId) {
    const field = $(fieldId);
    let chosen;
    if (inShell) {
      try {
        chosen = await invoke('dialog_open', { options: { multiple: false, directory: false, title: 'Elegir archivo' } });
      } catch (e) {
        toast('No se pudo abrir el navegador de archivos: ' + errText(e), 'err');
        return;
      }
    } else {
      chosen = window.prompt('(demo) Escribe la ruta del archivo:', (field && field.value) || DEMO_SAMPLE_FILE);
    }
    if (typeof chosen === 'string' && chosen.trim() && field) field.value = chosen.trim();
  }

  async function runCompare() {
    const a = val('cmpA').trim();
    const b = val('cmpB').trim();
    if (!a || !b) { toast('Selecciona los dos archivos primero', 'err'); return; }
    const btn = $('cmpRun');
    setBusy(btn, 'Comparando…', ICON.compare, 'Comparar ahora', true);
    try {
      const r = await invoke('compare_files', { a, b });
      renderCompareResult(r);
    } catch (e) {
      toast(errText(e), 'err');
    } finally {
      setBusy(btn, '', ICON.compare, 'Comparar ahora', false);
    }
  }

  function renderCompareResult(r) {
    const box = $('cmpResult');
    if (!box || !r) return;
    const side = (tag, path, size, hash) =>
      '<div class="cmp-file" title="' + esc(path) + '">' +
        '<span class="cmp-file-name">' + tag + ' · ' + esc(basename(path)) + '</span>' +
        '<span class="cmp-file-meta">' + esc(fmtBytes(size)) + '</span>' +
        '<code class="cmp-hash" title="' + esc(hash || '') + '">SHA-256 ' + esc(shortHash(hash)) + '</code>' +
      '</div>';
    box.innerHTML = (r.identical === true
      ? '<div class="cmp-verdict ok">✓ Los archivos son idénticos</div>'
      : '<div class="cmp-verdict bad">✗ Los archivos son distintos</div>') +
      '<div class="cmp-files">' + side('A', r.a_path, r.a_size, r.a_sha256) + side('B', r.b_path, r.b_size, r.b_sha256) + '</div>';
    box.classList.remove('hidden');
  }

  // ───────────────────────── history ─────────────────────────

  function historyRowHtml(h) {
    const st = stateLabel(h.state);
    const shownUrl = maskUrl(h.url);
    let meta = '';
    if (h.total) meta += esc(fmtBytes(h.total)) + ' · ';
    meta += esc(fmtDate(h.completed_at || h.created_at));
    meta += ' <span class="badge ' + st.cls + '"><span class="dot"></span>' + esc(st.label) + '</span>';
    if (h.range_fallback === true) {
      meta += ' <span class="dl-flag history-flag" title="El servidor ignora las peticiones de rango; se descargó en un solo flujo">1 flujo</span>';
    }
    return '<div class="history-item" data-id="' + esc(h.id) + '" data-url="' + esc(h.url) + '">' +
      '<div class="history-main">' +
        '<div class="history-name" title="' + esc(h.filename) + '">' + esc(h.filename) + '</div>' +
        '<div class="history-url" title="' + esc(shownUrl) + '">' + esc(shownUrl) + '</div>' +
        '<div class="history-meta">' + meta + '</div>' +
      '</div>' +
      '<div class="history-actions">' +
        '<button type="button" class="btn icon-btn history-copy" title="Copiar URL" aria-label="Copiar URL">' + ICON.link + '</button>' +
        '<button type="button" class="btn icon-btn history-redl" title="Volver a descargar" aria-label="Volver a descargar">' + ICON.download + '</button>' +
        '<button type="button" class="btn icon-btn history-remove" title="Quitar del historial" aria-label="Quitar del historial">' + ICON.trash + '</button>' +
      '</div>' +
    '</div>';
  }

  async function loadHistory() {
    let list;
    try {
      list = await invoke('get_history');
    } catch (e) {
      toast('No se pudo cargar el historial: ' + errText(e), 'err');
      return;
    }
    const entries = Array.isArray(list) ? list.filter((h) => h && typeof h === 'object') : [];
    const box = $('historyList');
    if (box) box.innerHTML = entries.map(historyRowHtml).join('');
    const empty = $('historyEmpty');
    if (empty) empty.classList.toggle('hidden', entries.length > 0);
  }

  async function redownloadFromHistory(id) {
    try {
      const newId = await invoke('redownload', { id });
      setHistoryOpen(false);
      toast(typeof newId === 'string' && newId ? 'Descarga reiniciada desde el historial' : 'Descarga iniciada', 'ok');
      await refreshState();
    } catch (e) {
      toast('No se pudo volver a descargar: ' + errText(e), 'err');
    }
  }

  async function removeHistoryEntry(id, row) {
    try {
      await invoke('remove_history', { id });
    } catch (e) {
      toast(errText(e), 'err');
      return;
    }
    if (row) row.remove();
    const box = $('historyList');
    const empty = $('historyEmpty');
    if (empty && box && !box.querySelector('.history-item')) empty.classList.remove('hidden');
    toast('Eliminada del historial', 'ok');
  }

  function historyContextItems(row) {
    const id = row.dataset.id;
    const url = row.dataset.url || '';
    return [
      { icon: ICON.link, label: 'Copiar URL', fn: () => copyUrl(url) },
      { sep: true },
      { icon: ICON.download, label: 'Volver a descargar', fn: () => redownloadFromHistory(id) },
      { sep: true },
      { icon: ICON.trash, label: 'Quitar del historial', fn: () => removeHistoryEntry(id, row), danger: true },
    ];
  }

  function onHistoryClick(e) {
    const row = e.target.closest('.history-item');
    if (!row) return;
    if (e.target.closest('.history-copy')) { e.stopPropagation(); copyUrl(row.dataset.url); }
    else if (e.target.closest('.history-redl')) { e.stopPropagation(); redownloadFromHistory(row.dataset.id); }
    else if (e.target.closest('.history-remove')) { e.stopPropagation(); removeHistoryEntry(row.dataset.id, row); }
  }

  function onHistoryContextMenu(e) {
    const row = e.target.closest('.history-item');
    if (!row) return;
    e.preventDefault();
    const url = maskUrl(row.dataset.url || '');
    const title = url ? url.slice(url.lastIndexOf('/') + 1) : '';
    showContextMenu(e.clientX, e.clientY, historyContextItems(row), { title });
  }

  // ───────────────────────── wiring ─────────────────────────

  function wireStepper(minusId, plusId, fieldId, clamp) {
    const field = $(fieldId);
    if (!field) return;
    const step = (delta) => { field.value = String(clamp(toInt(field.value) + delta)); };
    on(minusId, 'click', () => step(-1));
    on(plusId, 'click', () => step(1));
    field.addEventListener('change', () => { field.value = String(clamp(field.value)); });
  }

  function buildFilterChips() {
    const box = $('filterChips');
    if (!box) return;
    box.textContent = '';
    for (const [key, label] of FILTERS) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'chip';
      b.id = 'chip-' + key;
      b.setAttribute('role', 'tab');
      b.textContent = label;
      const count = document.createElement('span');
      count.className = 'count';
      count.textContent = '0';
      b.appendChild(count);
      b.addEventListener('click', () => setFilter(key));
      box.appendChild(b);
    }
  }

  function initForm() {
    on('startBtn', 'click', () => { startDownload(); });
    on('pasteBtn', 'click', () => { pasteUrl(); });
    on('urlInput', 'keydown', (e) => {
      if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); startDownload(); }
    });
    wireStepper('segMinus', 'segPlus', 'segInput', clampSegments);
    wireStepper('dlConnMinus', 'dlConnPlus', 'dlConnInput', clampDlConnections);
    on('dlSpeedInput', 'change', (e) => { e.target.value = String(clampDlSpeed(e.target.value)); });
    wireStepper('connMinus', 'connPlus', 'connInput', clampConnections);
    wireStepper('resumeMinus', 'resumePlus', 'resumeInput', clampResumeBatch);
    on('destPickBtn', 'click', () => { pickDestFolder(); });
    on('gpToggleBtn', 'click', () => { toggleAllDownloads(); });
    on('list', 'click', onListClick);
    on('list', 'keydown', onListKeydown);
    on('list', 'contextmenu', onListContextMenu);
    on('optsToggle', 'click', () => {
      const row = $('optsRow');
      const btn = $('optsToggle');
      const open = !(row && row.classList.contains('open'));
      if (row) row.classList.toggle('open', open);
      btn.classList.toggle('open', open);
      btn.setAttribute('aria-expanded', String(open));
    });
    on('resumeOnStart', 'change', (e) => {
      const batch = $('resumeBatch');
      if (batch) batch.classList.toggle('hidden', !e.target.checked);
    });
    on('ifRefreshBtn', 'click', () => { loadInterfaces(); });
    on('dlIfChips', 'click', onDlChipClick);
    on('toggleProxyBtn', 'click', () => setPanelOpen(isHidden('proxyPanel')));
    on('closeProxyBtn', 'click', () => setPanelOpen(false));
    on('toggleCompareBtn', 'click', () => setCompareOpen(isHidden('comparePanel')));
    on('closeCompareBtn', 'click', () => setCompareOpen(false));
    on('cmpPickA', 'click', () => { pickCompareFile('cmpA'); });
    on('cmpPickB', 'click', () => { pickCompareFile('cmpB'); });
    on('cmpRun', 'click', () => { runCompare(); });
    on('toggleHistoryBtn', 'click', () => {
      if (isHidden('historyPanel')) { setHistoryOpen(true); loadHistory(); } else setHistoryOpen(false);
    });
    on('closeHistoryBtn', 'click', () => setHistoryOpen(false));
    on('historyList', 'click', onHistoryClick);
    on('historyList', 'contextmenu', onHistoryContextMenu);
    wireContextMenuDismissal();
    document.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape') return;
      setPanelOpen(false);
      setCompareOpen(false);
      setHistoryOpen(false);
    });
    document.addEventListener('click', (e) => {
      const path = e.composedPath();
      // The context menu belongs to whatever opened it; picking one of its
      // items is not a click outside the panel.
      const menu = $('ctxMenu');
      if (menu && path.includes(menu)) return;
      const closers = { proxy: setPanelOpen, compare: setCompareOpen, history: setHistoryOpen };
      for (const key of Object.keys(PANELS)) {
        const panel = $(PANELS[key].panel);
        if (!panel || panel.classList.contains('hidden')) continue;
        const toggle = $(PANELS[key].toggle);
        if (path.includes(panel) || (toggle && path.includes(toggle))) continue;
        closers[key](false);
      }
    });
    on('proxySave', 'click', () => { saveProxy(); });
    on('perfSave', 'click', () => { savePerf(); });
    on('clearDoneBtn', 'click', () => { clearFinished(); });
    buildFilterChips();
    const schemeBox = $('proxyScheme');
    if (schemeBox) {
      schemeBox.addEventListener('click', (e) => {
        const b = e.target.closest('button[data-scheme]');
        if (!b) return;
        scheme = b.dataset.scheme;
        setSchemeButtons();
      });
    }
  }

  // ───────────────────────── demo backend ─────────────────────────

  // A simulated backend for running the page in a plain browser: the same
  // commands and event, an in-memory state, nothing stored or sent anywhere.
  function demoApi() {
    const DEMO_INTERFACES = [
      { name: 'en0', ips: ['192.168.1.45', 'fe80::1c2d:3e4f:5a6b:789c'], mac: null },
      { name: 'en1', ips: ['10.0.0.8'], mac: null },
      { name: 'utun3', ips: ['10.8.0.2'], mac: null },
    ];
    const TICK_MS = 900;
    const HASH_DELAY_MS = 1500;
    const DEMO_SPEED = 1800000;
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

    // Downloads added while the page runs are created "now" (and after every
    // other), so that they come out on top of the list like real ones.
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
      reveal_in_finder: () => { toast('(demo) Abriendo carpeta en Finder…', 'ok'); return null; },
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
    };

    return {
      invoke: async (name, args) => {
        const h = hasOwn(handlers, name) ? handlers[name] : null;
        return h ? h(args || {}) : null;
      },
      listen: async (_event, fn) => {
        listeners.add(fn);
        return { unlisten: () => listeners.delete(fn) };
      },
    };
  }

  init();
})();
