// The "Ajustes" dialog (the proxy and the performance settings) and the two pills of the top bar that
// show what is saved.

import { toInt, clampConnections, clampResumeBatch, ifaceFullLabel, errText, str } from './format.js';
import { $, on, val, el, stepper } from './dom.js';
import { toast } from './toasts.js';

// ctx: store, api, panels, loadInterfaces().
export function createSettingsPanel(ctx) {
  const { store, api } = ctx;
  let scheme = 'http';

  function renderPills() {
    const pill = $('proxyPill');
    const text = $('proxyPillText');
    if (pill && text) {
      const p = store.proxy;
      if (p && p.enabled) {
        pill.classList.add('on');
        text.textContent = str(p.scheme).toUpperCase() + ' · ' + str(p.host) + ':' + str(p.port);
      } else {
        pill.classList.remove('on');
        text.textContent = 'Sin proxy';
      }
    }
    const ifPill = $('ifPill');
    const ifText = $('ifPillText');
    if (ifPill && ifText) {
      const name = store.settings && store.settings.interface ? String(store.settings.interface).trim() : '';
      ifPill.classList.toggle('hidden', !name);
      ifPill.classList.toggle('on', !!name);
      ifPill.classList.toggle('net', !!name);
      if (name) ifText.textContent = 'vía ' + name;
    }
  }

  function setSchemeButtons() {
    const box = $('proxyScheme');
    if (!box) return;
    box.querySelectorAll('button[data-scheme]').forEach((b) => {
      b.classList.toggle('active', b.dataset.scheme === scheme);
      b.setAttribute('aria-pressed', String(b.dataset.scheme === scheme));
    });
  }

  function setField(id, v) { const e = $(id); if (e) e.value = str(v); }

  function hydrateProxyForm() {
    const p = store.proxy;
    const sw = $('proxyEnabled');
    if (sw) sw.checked = !!(p && p.enabled);
    setField('proxyHost', p ? p.host : '');
    setField('proxyPort', p ? p.port : '');
    setField('proxyUser', p ? p.username : '');
    setField('proxyPass', p ? p.password : '');
    scheme = p && p.scheme ? String(p.scheme) : 'http';
    setSchemeButtons();
  }

  function addOption(sel, value, text) {
    const o = el('option', '', text);
    o.value = value;
    sel.appendChild(o);
  }

  // An option for a saved interface the system does not list, so that saving the form does not
  // silently switch it to "Automática".
  function keepOption(sel, value) {
    if (!value || Array.from(sel.options).some((o) => o.value === value)) return;
    addOption(sel, value, value + ' (no disponible)');
  }

  function hydratePerfForm() {
    const s = store.settings || {};
    setField('connInput', s.max_connections);
    setField('speedInput', s.max_speed_kbps);
    const sel = $('netIfSelect');
    if (sel) {
      const want = s.interface ? String(s.interface) : '';
      keepOption(sel, want);
      sel.value = want;
    }
    const resume = $('resumeOnStart');
    if (resume) resume.checked = !!s.resume_on_start;
    setField('resumeInput', s.max_auto_resume === null || s.max_auto_resume === undefined ? 3 : s.max_auto_resume);
    const batch = $('resumeBatch');
    if (batch) batch.classList.toggle('hidden', !s.resume_on_start);
  }

  function renderIfSelect() {
    const sel = $('netIfSelect');
    if (!sel) return;
    const keep = sel.value;
    sel.textContent = '';
    addOption(sel, '', 'Automática (predeterminada)');
    for (const i of store.interfaces) addOption(sel, String(i.name), ifaceFullLabel(i));
    keepOption(sel, keep);
    sel.value = keep;
  }

  async function savePerf() {
    const btn = $('perfSave');
    const speed = toInt(val('speedInput', '0'));
    const resumeEl = $('resumeOnStart');
    const sel = val('netIfSelect');
    const settings = {
      max_connections: clampConnections(val('connInput', ''), store.settings.max_connections),
      max_speed_kbps: Number.isNaN(speed) || speed < 0 ? 0 : speed,
      interface: sel ? sel : null,
      resume_on_start: !!(resumeEl && resumeEl.checked),
      max_auto_resume: $('resumeInput') ? clampResumeBatch(val('resumeInput')) : 3,
    };
    if (btn) btn.disabled = true;
    try {
      await api.setSettings(settings);
      store.setSettings(settings);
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
      // A proxy switched on must be usable: refusing here beats silently sending "off" for a
      // half-filled form.
      if (!host || Number.isNaN(port) || port < 1 || port > 65535) {
        toast('Indica un host y un puerto válido (1-65535) para activar el proxy', 'err');
        return;
      }
      const user = val('proxyUser').trim();
      const pass = val('proxyPass');
      config = { enabled: true, scheme, host, port, username: user || null, password: pass === '' ? null : pass };
    }
    if (btn) btn.disabled = true;
    try {
      await api.setProxy(config);
      store.setProxy(config);
      toast(config ? 'Proxy guardado y activo' : 'Proxy desactivado', 'ok');
    } catch (e) {
      toast(errText(e), 'err');
    } finally {
      if (btn) btn.disabled = false;
    }
  }

  stepper('connMinus', 'connPlus', 'connInput', (v) => clampConnections(v, store.settings.max_connections), toInt);
  stepper('resumeMinus', 'resumePlus', 'resumeInput', clampResumeBatch, toInt);
  on('resumeOnStart', 'change', (e) => {
    const batch = $('resumeBatch');
    if (batch) batch.classList.toggle('hidden', !e.target.checked);
  });
  on('ifRefreshBtn', 'click', () => { ctx.loadInterfaces(); });
  on('proxySave', 'click', () => { saveProxy(); });
  on('perfSave', 'click', () => { savePerf(); });
  on('proxyScheme', 'click', (e) => {
    const b = e.target.closest('button[data-scheme]');
    if (!b) return;
    scheme = b.dataset.scheme;
    setSchemeButtons();
  });
  ctx.panels.register('proxy', {
    // The forms show what is in force each time: edits closed without saving are dropped.
    onOpen() {
      hydrateProxyForm();
      hydratePerfForm();
      const sw = $('proxyEnabled');
      if (sw) sw.focus();
    },
  });
  store.subscribe((change) => {
    if (change.type === 'snapshot') { renderPills(); hydrateProxyForm(); }
    else if (change.type === 'proxy' || change.type === 'settings') renderPills();
    else if (change.type === 'interfaces') renderIfSelect();
  });

  return { hydratePerfForm };
}
