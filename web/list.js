// The download list: one card per download that passes the filter, newest first, kept in step with
// the store one change at a time. A card is made once per download and kept while the download
// exists, also while the filter hides it, so that switching filters only moves elements.
//
// Its parts: where the cards sit (list-chunks.js), which show and when (list-reveal.js), the filter
// chips (filter-chips.js), the toolbar (list-toolbar.js), what a card's controls do (card-dispatch.js)
// and the digest row (hash-row.js, reached through the card).

import { matchesFilter, sameRecord } from './format.js';
import { Card } from './card.js';
import { createChunks } from './list-chunks.js';
import { createReveal } from './list-reveal.js';
import { createFilterChips } from './filter-chips.js';
import { renderToolbar } from './list-toolbar.js';
import { createCardDispatch } from './card-dispatch.js';
import { $, on } from './dom.js';

// ctx: store, api, actions (createActions), toggleIfaceEditor(card), menu (context menu).
export function createList(ctx) {
  const { store, api } = ctx;
  const listEl = $('list');
  const cards = new Map(); // id → Card, for every download in the store
  const byEl = new WeakMap(); // card element → Card
  let order = []; // every id, newest first
  let firstDrawn = false; // whether a whole state was drawn yet

  const chips = createFilterChips();
  const shows = (card) => matchesFilter(card.record, chips.filter);
  const chunks = listEl ? createChunks(listEl) : null;
  const reveal = chunks ? createReveal(shows, chunks) : null;
  const dispatch = createCardDispatch(ctx);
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

  // Brings the chunks in line with `order` and the filter, moving only what is out of place. With
  // `progressive`, cards to show past the first screenful wait for the frames after this one.
  function reconcile(progressive) {
    if (!listEl) return;
    const inOrder = order.map((id) => cards.get(id));
    chunks.arrange(inOrder.map((card) => card.el));
    reveal.pass(inOrder, progressive);
  }

  // A card whose state changed may have to be hidden or shown.
  function place(card) {
    if (!listEl || shows(card) === !card.el.hidden) return;
    const at = order.indexOf(card.id);
    let shownBefore = 0;
    for (let k = 0; k < at && shownBefore < 8; k++) if (!cards.get(order[k]).el.hidden) shownBefore++;
    reveal.show(card, shownBefore);
    chunks.hideEmptyAt(at);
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
    // page's first frames, the ones that show its state, costlier to draw. Their entrance is taken off
    // before any style is worked out for them (finishing it instead forced that work in this task, and
    // made it again once finished); a card the filter shows again later gets it back (list-reveal.js).
    // Inline, so the card's classes, rewritten with every change of state, leave it alone.
    if (!firstDrawn) {
      firstDrawn = true;
      for (const card of cards.values()) card.el.style.animationName = 'none';
    }
  }

  // The focus goes to the shown card now at `at`, else the one before it, else the chips.
  function focusNear(at) {
    const shownFrom = (ids) => ids.map((id) => cards.get(id)).find((c) => c && !c.el.hidden);
    const card = shownFrom(order.slice(at)) || shownFrom(order.slice(0, at).reverse());
    if (card) card.focus(card.actions.firstElementChild);
    else { const chip = $('chip-' + chips.filter); if (chip) chip.focus(); }
  }

  function onRemoved(id) {
    const card = cards.get(id);
    if (!card) return;
    const hadFocus = card.el.contains(document.activeElement);
    const at = order.indexOf(id);
    card.el.remove();
    cards.delete(id);
    order = order.filter((other) => other !== id);
    reconcile();
    if (hadFocus) focusNear(at);
  }

  function apply(change) {
    switch (change.type) {
      case 'snapshot': onSnapshot(); break;
      case 'record': onRecord(change.record, change.prev); break;
      case 'removed': onRemoved(change.id); break;
      case 'interfaces': for (const card of cards.values()) card.update(card.record); break;
      default: break;
    }
  }

  // The toolbar, the clear button, the two empty notes and the chips' counts, from the tally.
  function renderChrome(t) {
    renderToolbar(t, chips.filter);
    chips.renderCounts(t);
  }

  function setFilter(key) {
    chips.choose(key);
    reconcile(true);
  }

  function cardOf(target) {
    const elc = target.closest ? target.closest('.dl') : null;
    return elc ? byEl.get(elc) || null : null;
  }

  on('list', 'click', (e) => {
    const card = cardOf(e.target);
    if (card && (dispatch.click(e, card) || card.hashRow.click(e.target, api, card.id))) e.stopPropagation();
  });
  on('list', 'keydown', (e) => {
    const card = cardOf(e.target);
    if (card) card.hashRow.keydown(e);
  });
  on('list', 'contextmenu', (e) => {
    const card = cardOf(e.target);
    if (card) dispatch.contextMenu(e, card);
  });

  return {
    apply,
    renderChrome,
    // onChange: the filter changed by a chip; the caller redraws what depends on it.
    buildChips: (onChange) => chips.build((key) => { setFilter(key); onChange(); }),
    setFilter,
    restoreFilter: chips.restore,
    get filter() { return chips.filter; },
  };
}
