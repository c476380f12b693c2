// Puts the page together on a backend: the store, the views, and the start-up sequence that loads the
// state, registers for the backend's event and shows the auto-resume notice.

import { Store } from './store.js';
import { tally, errText, autoResumeText, safeText } from './format.js';
import { $, on } from './dom.js';
import { toast } from './toasts.js';
import { createActions } from './actions.js';
import { createContextMenu } from './context-menu.js';
import { createList } from './list.js';
import { createIfaceEditor } from './iface-editor.js';
import { createSummary } from './summary.js';
import { createPanels } from './panels.js';
import { createAddForm } from './add-form.js';
import { createSettingsPanel } from './settings-panel.js';
import { createHistoryPanel } from './history-panel.js';
import { createComparePanel } from './compare-panel.js';
import { createRedraw } from './redraw.js';
import { installTooltip } from './tooltip.js';

// firstState: what the shell served with the document ({ state, interfaces }), or null.
export function startPage(api, firstState = null) {
  const store = new Store();

  async function loadInterfaces() {
    try {
      store.setInterfaces(await api.listInterfaces());
    } catch (e) {
      toast('No se pudieron listar las interfaces: ' + errText(e), 'err');
    }
  }

  // The state and the interfaces, asked for together: at start the interfaces then come with the first
  // cards instead of a round trip later, which would update every card once more in the frames that
  // first show them. Rejects as the state's load does.
  function load() {
    const state = store.refresh(api.getState);
    const interfaces = loadInterfaces();
    return state.then(() => interfaces);
  }

  // Listening starts before the first state is asked for: an event sent while that state is on its
  // way is held by the store and replayed on top of it. Listening after it would lose such an event,
  // and a download that finished just then would show as running for good.
  const listening = api.listen('download-updated', (ev) => store.event(ev ? ev.payload : null)).catch((e) => {
    console.error('[listen]', e);
    toast('No se pudieron registrar eventos: ' + errText(e), 'err');
  });
  // The first state is asked for before the views are built, so its round trip runs while they are;
  // its answer is drawn once they exist (an answer never arrives within this call).
  const firstLoad = load();

  // The forms follow a loaded state.
  function fillForms() {
    settings.hydratePerfForm();
    form.fillDefaultDir();
  }
  async function settle(loading) {
    await loading;
    fillForms();
  }

  // The whole state again (after removals, which send no event, and other wholesale changes).
  const refresh = () => settle(load());

  const menu = createContextMenu();
  const panels = createPanels(menu);
  const compare = createComparePanel({ api, panels });
  const ctx = { store, api, menu, panels, refresh, loadInterfaces, openCompareWith: compare.openWith };
  const actions = createActions(ctx);
  const list = createList({ ...ctx, actions, toggleIfaceEditor: createIfaceEditor(ctx) });
  const summary = createSummary(ctx);
  const form = createAddForm(ctx);
  const settings = createSettingsPanel(ctx);
  createHistoryPanel(ctx);
  installTooltip();

  function renderTotals() {
    const t = tally(store.downloads.values());
    summary.render(t);
    list.renderChrome(t);
  }

  // A digest verdict is announced once, when a download first has one.
  function announceVerdict(d, prev) {
    if (d.hash_valid !== true && d.hash_valid !== false) return;
    if (prev && prev.hash_valid !== null && prev.hash_valid !== undefined) return;
    if (d.hash_valid) toast('✓ Hash SHA-256 correcto en “' + safeText(d.filename) + '”', 'ok');
    else toast('✗ Hash SHA-256 incorrecto en “' + safeText(d.filename) + '” — se marcó como error', 'err');
  }

  const redraw = createRedraw({
    apply(changes) {
      let totals = false;
      for (const change of changes) {
        list.apply(change);
        if (change.type === 'record') announceVerdict(change.record, change.prev);
        if (change.type === 'snapshot' || change.type === 'record' || change.type === 'removed') totals = true;
      }
      if (totals) renderTotals();
    },
    now: () => performance.now(),
    later: (fn, ms) => setTimeout(fn, ms),
  });
  store.subscribe((change) => redraw.change(change));
  // The state served with the document is drawn now, while the document is read, so the first frame
  // shows the downloads; the first load's answer replaces it. The interfaces go first, so the cards
  // are made with them.
  if (firstState) {
    store.setInterfaces(firstState.interfaces);
    store.seed(firstState.state);
    fillForms();
  }

  async function showAutoResumeNotice(attempt) {
    let names;
    try {
      names = await api.takeAutoResumeNotice();
    } catch (e) {
      console.warn('[auto-resume notice]', e);
      return;
    }
    if (!Array.isArray(names) || !names.length) {
      if (attempt === 0) setTimeout(() => { showAutoResumeNotice(1); }, 250);
      return;
    }
    toast(autoResumeText(names), 'ok', () => {
      list.setFilter('active');
      renderTotals();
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
    list.restoreFilter();
    list.buildChips(renderTotals);
    renderTotals();
    on('gpToggleBtn', 'click', () => { summary.toggleAll(); });
    on('clearDoneBtn', 'click', async () => {
      try {
        const n = Number(await api.clearFinished()) || 0;
        if (n > 0) {
          const s = n === 1 ? '' : 's';
          toast(n + ' descarga' + s + ' eliminada' + s, 'ok');
          await refresh();
        }
      } catch (e) {
        toast(errText(e), 'err');
      }
    });
    try {
      await settle(firstLoad);
    } catch (e) {
      console.error('[refreshState]', e);
      toast('No se pudo cargar el estado: ' + errText(e), 'err');
    }
    showAutoResumeNotice(0);
    await listening;
  }

  init();
}
