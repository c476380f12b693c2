// The three dialogs over the page ("Ajustes", "Comparar archivos", "Historial de descargas"): at most
// one open, one shared backdrop, closed by their close button, Escape or a click outside.

import { $, on } from './dom.js';

const PANELS = {
  proxy: { panel: 'proxyPanel', toggle: 'toggleProxyBtn', close: 'closeProxyBtn' },
  compare: { panel: 'comparePanel', toggle: 'toggleCompareBtn', close: 'closeCompareBtn' },
  history: { panel: 'historyPanel', toggle: 'toggleHistoryBtn', close: 'closeHistoryBtn' },
};

// menu: the context menu, whose items belong to whatever opened it (a click on one is not outside).
export function createPanels(menu) {
  const hooks = {}; // key → { onOpen() }

  function isOpen(key) {
    const p = $(PANELS[key].panel);
    return !!p && !p.classList.contains('hidden');
  }

  function set(key, open) {
    const cfg = PANELS[key];
    const panel = $(cfg.panel);
    if (!panel) return;
    if (open) for (const other of Object.keys(PANELS)) if (other !== key) hide(other);
    panel.classList.toggle('hidden', !open);
    const toggle = $(cfg.toggle);
    if (toggle) toggle.setAttribute('aria-expanded', String(!!open));
    const backdrop = $('backdrop');
    if (backdrop) backdrop.classList.toggle('hidden', !Object.keys(PANELS).some(isOpen));
    if (open && hooks[key] && hooks[key].onOpen) hooks[key].onOpen();
  }

  function hide(key) {
    const panel = $(PANELS[key].panel);
    if (panel) panel.classList.add('hidden');
    const t = $(PANELS[key].toggle);
    if (t) t.setAttribute('aria-expanded', 'false');
  }

  function open(key) { set(key, true); }
  function close(key) { if (isOpen(key)) set(key, false); }
  function closeAll() { for (const key of Object.keys(PANELS)) set(key, false); }

  for (const key of Object.keys(PANELS)) {
    on(PANELS[key].toggle, 'click', () => set(key, !isOpen(key)));
    on(PANELS[key].close, 'click', () => set(key, false));
  }
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape') closeAll(); });
  document.addEventListener('click', (e) => {
    const path = e.composedPath();
    if (menu.element && path.includes(menu.element)) return;
    for (const key of Object.keys(PANELS)) {
      if (!isOpen(key)) continue;
      const toggle = $(PANELS[key].toggle);
      if (path.includes($(PANELS[key].panel)) || (toggle && path.includes(toggle))) continue;
      set(key, false);
    }
  });

  return {
    register(key, hook) { hooks[key] = hook; },
    open, close, isOpen,
  };
}
