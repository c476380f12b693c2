// The download list: one card per download that passes the filter, newest first, kept in step with
// the store one change at a time. A card is made once per download and kept while the download
// exists, also while the filter hides it, so that switching filters only moves elements.

import { FILTERS, FILTER_KEYS, matchesFilter, errText, sameRecord, safeText } from './format.js';
import { ACTIONS, menuEntries, copyUrl, copyHash } from './actions.js';
import { Card } from './card.js';
import { menuPoint } from './context-menu.js';
import { $, on, el, afterPaint } from './dom.js';
import { toast } from './toasts.js';

const FILTER_STORAGE_KEY = 'qdm_filter';

// ctx: store, api, actions (createActions), toggleIfaceEditor(card), menu (context menu).
export function createList(ctx) {
  const { store, api } = ctx;
  const listEl = $('list');
  const cards = new Map(); // id → Card, for every download in the store
  const byEl = new WeakMap(); // card element → Card
  let order = []; // every id, newest first
  let filter = 'all';
  let firstDrawn = false; // whether a whole state was drawn yet

  const cardCtx = { interfaces: () => store.interfaces };

  function sortOrder() {
    order = Array.from(store.downloads.values()).sort(store.newestFirst).map((d) => d.id);
  }

  function makeCard(d) {
    const card = new Card(d, cardCtx);
    card.el.hidden = true; // until the filter shows it, with its entrance
    cards.set(d.id, card);
    byEl.set(card.el, card);
    return card;
  }

  function shows(card) { return matchesFilter(card.record, filter); }

  // Entrance delay by position among the shown cards, at most 8 × 55 ms.
  function enter(card, i) {
    card.el.style.animationDelay = Math.min(i, 8) * 55 + 'ms';
  }

  // Every card sits in chunks of CHUNK, newest first: the browser skips drawing a chunk out of view, and
  // tracking a hundred chunks costs it far less per frame than tracking a thousand cards. The filter hides
  // cards rather than moving them, so switching filters touches attributes only.
  const CHUNK = 10;
  const chunks = [];

  // Hides or shows a card for the filter; a card that comes back enters again, after the ones before it.
  function show(card, shownBefore) {
    const want = shows(card);
    if (card.el.hidden === !want) return;
    card.el.hidden = !want;
    if (want) enter(card, shownBefore);
  }

  function hideEmptyChunks(from, to) {
    for (let k = from; k < to && k < chunks.length; k++) {
      const empty = !Array.prototype.some.call(chunks[k].children, (c) => !c.hidden);
      if (chunks[k].hidden !== empty) chunks[k].hidden = empty;
    }
  }

  // Cards the filter brings back beyond the first screenful are shown a slice at a time after the frame
  // that answers the click: showing 700 cards at once costs the browser some 80 ms of style and layout,
  // while the user sees only the first few. Hiding stays immediate, so a filter never shows a card it
  // excludes. FIRST_SHOWN fills a maximised window; SLICE keeps each later frame short.
  const FIRST_SHOWN = 12;
  const SLICE = 120;
  let waiting = []; // cards still to be shown, in list order
  let waitingShown = 0; // shown cards before the first waiting one, for the entrance delays
  let cancelSlice = null;

  function showWaiting() {
    cancelSlice = null;
    const batch = waiting.splice(0, SLICE);
    for (const card of batch) {
      if (card.el.hidden && shows(card) && card.el.isConnected) show(card, waitingShown++);
    }
    const touched = new Set(batch.map((card) => card.el.parentElement));
    chunks.forEach((box, k) => { if (touched.has(box)) hideEmptyChunks(k, k + 1); });
    if (waiting.length) scheduleWaiting();
  }

  function scheduleWaiting() {
    if (!cancelSlice) cancelSlice = afterPaint(showWaiting);
  }

  function dropWaiting() {
    waiting = [];
    if (cancelSlice) { cancelSlice(); cancelSlice = null; }
  }

  // Brings the chunks in line with `order` and the filter, moving only what is out of place. With
  // `progressive`, cards to show past the first screenful wait for the frames after this one.
  function reconcile(progressive) {
    if (!listEl) return;
    dropWaiting();
    let shown = 0;
    order.forEach((id, i) => {
      const card = cards.get(id);
      const k = Math.floor(i / CHUNK);
      if (!chunks[k]) {
        chunks[k] = el('div', 'dl-chunk');
        chunks[k].setAttribute('role', 'none');
        listEl.append(chunks[k]);
      }
      const at = chunks[k].children[i % CHUNK] || null;
      if (card.el !== at) chunks[k].insertBefore(card.el, at);
      if (progressive && shown >= FIRST_SHOWN && card.el.hidden && shows(card)) {
        waiting.push(card);
        return;
      }
      show(card, shown);
      if (!card.el.hidden) shown++;
    });
    // Whatever insertions pushed past a chunk's end was moved on already; what is left is surplus.
    chunks.forEach((box, k) => {
      while (box.children.length > Math.max(0, Math.min(CHUNK, order.length - k * CHUNK))) box.lastElementChild.remove();
    });
    while (chunks.length > Math.ceil(order.length / CHUNK)) chunks.pop().remove();
    hideEmptyChunks(0, chunks.length);
    waitingShown = shown;
    if (waiting.length) scheduleWaiting();
  }

  // A card whose state changed may have to be hidden or shown.
  function place(card) {
    if (shows(card) === !card.el.hidden) return;
    const at = order.indexOf(card.id);
    let shownBefore = 0;
    for (let k = 0; k < at && shownBefore < 8; k++) if (!cards.get(order[k]).el.hidden) shownBefore++;
    show(card, shownBefore);
    const k = Math.floor(at / CHUNK);
    hideEmptyChunks(k, k + 1);
  }

  function onRecord(d, prev) {
    const card = cards.get(d.id);
    if (!card) {
      makeCard(d);
      sortOrder();
      reconcile();
      return;
    }
    // An unchanged record leaves its card alone, unless the card waits for it (a recalculated digest).
    if (prev && card.record === prev && sameRecord(prev, d) && !card.awaitsRecord) return;
    const moved = !prev || Number(prev.created_at) !== Number(d.created_at);
    card.update(d);
    if (moved) { sortOrder(); reconcile(); } else place(card);
  }

  function onSnapshot() {
    for (const [id, card] of cards) {
      if (!store.downloads.has(id)) { card.el.remove(); cards.delete(id); }
    }
    for (const d of store.downloads.values()) {
      const card = cards.get(d.id);
      if (!card) makeCard(d);
      else if (!sameRecord(card.record, d)) card.update(d);
      else card.record = d;
    }
    sortOrder();
    reconcile();
    // The downloads there when the window opens are simply there: sliding them in would only make the
    // page's first frames, the ones that show its state, costlier to draw.
    if (!firstDrawn) {
      firstDrawn = true;
      for (const card of cards.values()) for (const a of card.el.getAnimations()) a.finish();
    }
  }

  // The focus goes to the shown card now at `at`, else the one before it, else the chips.
  function focusNear(at) {
    const shownFrom = (ids) => ids.map((id) => cards.get(id)).find((c) => c && !c.el.hidden);
    const card = shownFrom(order.slice(at)) || shownFrom(order.slice(0, at).reverse());
    if (card) card.focus(card.actions.firstElementChild);
    else { const chip = $('chip-' + filter); if (chip) chip.focus(); }
  }

  function apply(change) {
    switch (change.type) {
      case 'snapshot': onSnapshot(); break;
      case 'record': onRecord(change.record, change.prev); break;
      case 'removed': {
        const card = cards.get(change.id);
        if (!card) break;
        const hadFocus = card.el.contains(document.activeElement);
        const at = order.indexOf(change.id);
        card.el.remove();
        cards.delete(change.id);
        order = order.filter((id) => id !== change.id);
        reconcile();
        if (hadFocus) focusNear(at);
        break;
      }
      case 'interfaces': for (const card of cards.values()) card.update(card.record); break;
      default: break;
    }
  }

  // The toolbar, the clear button and the two empty notes, from the counts of the tally.
  function renderChrome(t) {
    const toolbar = $('toolbar');
    if (toolbar) toolbar.classList.toggle('hidden', t.total === 0);
    const clear = $('clearDoneBtn');
    if (clear) clear.disabled = t.terminal === 0;
    const empty = $('empty');
    if (empty) empty.classList.toggle('hidden', t.total > 0);
    const emptyFilter = $('emptyFilter');
    if (emptyFilter) emptyFilter.classList.toggle('hidden', !(t.total > 0 && t.counts[filter] === 0));
    for (const [key] of FILTERS) {
      const chip = $('chip-' + key);
      if (!chip) continue;
      const count = chip.querySelector('.count');
      const n = String(t.counts[key]);
      if (count && count.textContent !== n) count.textContent = n;
    }
  }

  // The chosen chip, and the one tab stop among them (the arrows move between the chips). Marked when
  // the chips are built and when the filter changes, never per event. A changed tabindex on the focused
  // chip makes the browser bring every style up to date on the spot, so setFilter marks the chips
  // before it touches the cards, while that is still cheap.
  function markChips() {
    for (const [key] of FILTERS) {
      const chip = $('chip-' + key);
      if (!chip) continue;
      chip.classList.toggle('active', key === filter);
      chip.setAttribute('aria-selected', String(key === filter));
      const stop = key === filter ? '0' : '-1';
      if (chip.getAttribute('tabindex') !== stop) chip.setAttribute('tabindex', stop);
    }
  }

  function buildChips(onChange) {
    const box = $('filterChips');
    if (!box) return;
    box.textContent = '';
    for (const [key, label] of FILTERS) {
      const b = el('button', 'chip', label);
      b.type = 'button';
      b.id = 'chip-' + key;
      b.setAttribute('role', 'tab');
      b.setAttribute('aria-controls', 'list');
      b.append(el('span', 'count', '0'));
      b.addEventListener('click', () => { setFilter(key); onChange(); });
      box.append(b);
    }
    markChips();
    box.addEventListener('keydown', (e) => {
      const at = FILTER_KEYS.indexOf(filter);
      const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: FILTER_KEYS.length - 1 }[e.key];
      if (to === undefined) return;
      e.preventDefault();
      const key = FILTER_KEYS[(to + FILTER_KEYS.length) % FILTER_KEYS.length];
      setFilter(key);
      onChange();
      const chip = $('chip-' + key);
      if (chip) chip.focus();
    });
  }

  function setFilter(key) {
    filter = key;
    try { window.localStorage.setItem(FILTER_STORAGE_KEY, key); } catch { /* storage refused: keep it in memory */ }
    markChips();
    reconcile(true);
  }

  function restoreFilter() {
    try {
      const stored = window.localStorage.getItem(FILTER_STORAGE_KEY);
      if (FILTER_KEYS.includes(stored)) filter = stored;
    } catch { /* storage unavailable: stay on "all" */ }
  }

  // A card's action button: disabled while its command runs, since the command's effect arrives as an
  // event that brings new buttons; usable again when it fails or has no effect on the card.
  // Marked, not disabled, while it waits: a disabled button would drop the keyboard focus.
  function runButton(card, b) {
    const key = b.dataset.action;
    if (key === 'interfaces') { ctx.toggleIfaceEditor(card); return; }
    if (b.getAttribute('aria-disabled') === 'true') return;
    const reenable = !!ACTIONS[key].reenable;
    const busy = (on) => { if (on) b.setAttribute('aria-disabled', 'true'); else b.removeAttribute('aria-disabled'); };
    busy(true);
    let result;
    try {
      result = ctx.actions.run(key, card.record);
    } catch (err) {
      busy(false);
      toast(errText(err), 'err');
      return;
    }
    if (result && typeof result.then === 'function') {
      result.then(() => { if (reenable) busy(false); },
        (err) => { busy(false); toast(errText(err), 'err'); });
    } else if (reenable) {
      busy(false);
    }
  }

  async function recalcHash(card) {
    card.showRecalculating();
    let r;
    try {
      r = await api.rehashDownload(card.id);
    } catch (e) {
      if (card.hashMode === 'recalculating') card.showHashNormal();
      toast(errText(e), 'err');
      return;
    }
    if (!r || !r.sha256) {
      if (card.hashMode === 'recalculating') card.showHashNormal();
      toast('No se pudo leer el archivo en disco', 'err');
      return;
    }
    if (r.changed && r.hash_valid === false) toast('✗ El archivo en disco cambió y ya NO coincide con el hash esperado', 'err');
    else if (r.changed) toast('✓ El archivo en disco cambió: hash recalculado', 'ok');
    else if (r.hash_valid === false) toast('✗ El hash NO coincide con el esperado', 'err');
    else if (r.hash_valid === true) toast('✓ El hash coincide con el esperado y el archivo no cambió', 'ok');
    else toast('✓ El hash es el mismo que el de la descarga', 'ok');
  }

  function hashCompare(card) {
    const match = card.runHashCompare();
    if (match === null) return;
    if (match) toast('✓ El hash coincide con el del original', 'ok');
    else toast('✗ El hash NO coincide con el del original', 'err');
  }

  function cardOf(target) {
    const elc = target.closest ? target.closest('.dl') : null;
    return elc ? byEl.get(elc) || null : null;
  }

  function onClick(e) {
    const card = cardOf(e.target);
    if (!card) return;
    const copyBtn = e.target.closest('.url-copy');
    if (copyBtn) { e.stopPropagation(); copyUrl(api, copyBtn.dataset.url); return; }
    const actionBtn = e.target.closest('.dl-actions [data-action]');
    if (actionBtn) { e.stopPropagation(); runButton(card, actionBtn); return; }
    const row = e.target.closest('.dl-hash');
    if (!row) return;
    const hit = (cls) => e.target.closest('.' + cls);
    if (hit('hash-copy')) { e.stopPropagation(); copyHash(api, row.dataset.hash); }
    else if (hit('hash-recalc')) { e.stopPropagation(); recalcHash(card); }
    else if (hit('hash-hint') || hit('hash-verify')) { e.stopPropagation(); card.openHashVerify(); }
    else if (hit('hash-go')) { e.stopPropagation(); hashCompare(card); }
    else if (hit('hash-cancel')) { e.stopPropagation(); card.showHashNormal(); }
  }

  function onKeydown(e) {
    if (!e.target.closest || !e.target.closest('.hash-input')) return;
    const card = cardOf(e.target);
    if (!card) return;
    if (e.key === 'Enter') { e.preventDefault(); hashCompare(card); }
    else if (e.key === 'Escape') card.showHashNormal();
  }

  function onContextMenu(e) {
    const card = cardOf(e.target);
    if (!card) return;
    e.preventDefault();
    const rec = store.downloads.get(card.id);
    if (!rec) return;
    const items = menuEntries(rec).map((key) => (key === 'sep' ? { sep: true } : {
      icon: ACTIONS[key].icon, label: ACTIONS[key].label, danger: !!ACTIONS[key].danger,
      fn: () => ctx.actions.run(key, rec),
    }));
    const at = menuPoint(e);
    ctx.menu.show(at.x, at.y, items, { title: safeText(rec.filename) });
  }

  on('list', 'click', onClick);
  on('list', 'keydown', onKeydown);
  on('list', 'contextmenu', onContextMenu);

  return {
    apply,
    renderChrome,
    buildChips,
    setFilter,
    restoreFilter,
    get filter() { return filter; },
  };
}
