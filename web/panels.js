// The three dialogs over the page ("Ajustes", "Comparar archivos", "Historial de descargas"): at most
// one open, one shared backdrop, closed by their close button, Escape or a click outside. An open dialog
// takes the focus, keeps it inside (the page behind is inert) and gives it back to what opened it.

import { $, on, focusables, afterPaint } from './dom.js';

const PANELS = {
  proxy: { panel: 'proxyPanel', toggle: 'toggleProxyBtn', close: 'closeProxyBtn' },
  compare: { panel: 'comparePanel', toggle: 'toggleCompareBtn', close: 'closeCompareBtn' },
  history: { panel: 'historyPanel', toggle: 'toggleHistoryBtn', close: 'closeHistoryBtn' },
};

// menu: the context menu, whose items belong to whatever opened it (a click on one is not outside).
export function createPanels(menu) {
  const hooks = {}; // key → { onOpen() }, which may focus something inside
  let opener = null; // what had the focus before a dialog opened

  // Everything in the page's container but the dialogs and the backdrop.
  function background() {
    const app = $('app');
    return app ? Array.from(app.children).filter((e) => !e.classList.contains('proxy-panel') && e.id !== 'backdrop') : [];
  }

  // The page behind an open dialog is inert. The download list is made so after the frame that shows the
  // dialog: inert is inherited, so marking a list of 1,000 cards makes the browser restyle all of them,
  // some 20 ms the opening click would otherwise wait for. Until then the backdrop takes the pointer and
  // the Tab trap keeps the focus, so nothing behind is reachable in between.
  let cancelInert = null;
  function setInert(on) {
    if (cancelInert) { cancelInert(); cancelInert = null; }
    const list = $('list');
    for (const e of background()) {
      if (on && list && e.contains(list) && !e.inert) cancelInert = afterPaint(() => { cancelInert = null; e.inert = true; });
      else e.inert = on;
    }
  }

  function isOpen(key) {
    const p = $(PANELS[key].panel);
    return !!p && !p.classList.contains('hidden');
  }

  function set(key, open) {
    const cfg = PANELS[key];
    const panel = $(cfg.panel);
    if (!panel) return;
    const wasOpen = isOpen(key);
    const anyWasOpen = Object.keys(PANELS).some(isOpen);
    if (open && !anyWasOpen) opener = document.activeElement;
    if (open) for (const other of Object.keys(PANELS)) if (other !== key) hide(other);
    panel.classList.toggle('hidden', !open);
    const toggle = $(cfg.toggle);
    if (toggle) toggle.setAttribute('aria-expanded', String(!!open));
    const anyOpen = Object.keys(PANELS).some(isOpen);
    const backdrop = $('backdrop');
    if (backdrop) backdrop.classList.toggle('hidden', !anyOpen);
    setInert(anyOpen);
    if (open) {
      if (hooks[key] && hooks[key].onOpen) hooks[key].onOpen();
      if (!panel.contains(document.activeElement)) {
        const close = $(cfg.close);
        if (close) close.focus();
      }
    } else if (wasOpen && !anyOpen) {
      // Back to what opened the dialog, if it is still there to take it; else the dialog's toggle.
      const back = opener && opener.isConnected && opener !== document.body && !opener.closest('[inert]') ? opener : toggle;
      opener = null;
      if (back && typeof back.focus === 'function') back.focus();
    }
  }

  // Tab and Shift+Tab go round the open dialog's controls.
  function trapTab(e) {
    if (e.key !== 'Tab') return;
    const key = Object.keys(PANELS).find(isOpen);
    if (!key) return;
    const panel = $(PANELS[key].panel);
    const list = focusables(panel);
    if (!list.length) return;
    const at = list.indexOf(document.activeElement);
    if (e.shiftKey && at <= 0) { e.preventDefault(); list[list.length - 1].focus(); }
    else if (!e.shiftKey && (at === -1 || at === list.length - 1)) { e.preventDefault(); list[0].focus(); }
  }

  function hide(key) {
    const panel = $(PANELS[key].panel);
    if (panel) panel.classList.add('hidden');
    const t = $(PANELS[key].toggle);
    if (t) t.setAttribute('aria-expanded', 'false');
  }

  function open(key) { set(key, true); }
  function close(key) { if (isOpen(key)) set(key, false); }
  function closeAll() { for (const key of Object.keys(PANELS)) close(key); }

  for (const key of Object.keys(PANELS)) {
    on(PANELS[key].toggle, 'click', () => set(key, !isOpen(key)));
    on(PANELS[key].close, 'click', () => set(key, false));
  }
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') closeAll();
    else trapTab(e);
  });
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
