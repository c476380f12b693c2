// Which cards show for the filter, and when. A card that comes back enters again, its entrance delayed
// by its place among the shown cards. Cards a filter brings back beyond the first screenful are shown
// a slice at a time after the frame that answers the click: showing 700 cards at once costs the browser
// some 80 ms of style and layout, while the user sees only the first few. Hiding stays immediate, so a
// filter never shows a card it excludes. FIRST_SHOWN fills a maximised window; SLICE keeps each later
// frame short.

import { afterPaint } from './dom.js';

const FIRST_SHOWN = 12;
const SLICE = 120;

// Entrance delay by position among the shown cards, at most 8 × 55 ms.
function enter(card, i) {
  if (card.el.style.animationName) card.el.style.animationName = ''; // a card of the first state (list.js)
  card.el.style.animationDelay = Math.min(i, 8) * 55 + 'ms';
}

// shows(card): whether the filter lets the card show. chunks: the list's chunks (list-chunks.js).
export function createReveal(shows, chunks) {
  let waiting = []; // cards still to be shown, in list order
  let waitingShown = 0; // shown cards before the first waiting one, for the entrance delays
  let cancelSlice = null;

  // Hides or shows one card for the filter; `shownBefore` cards show before it.
  function show(card, shownBefore) {
    const want = shows(card);
    if (card.el.hidden === !want) return;
    card.el.hidden = !want;
    if (want) enter(card, shownBefore);
  }

  function showWaiting() {
    cancelSlice = null;
    const batch = waiting.splice(0, SLICE);
    for (const card of batch) {
      if (card.el.hidden && shows(card) && card.el.isConnected) show(card, waitingShown++);
    }
    chunks.hideEmptyOf(batch.map((card) => card.el));
    if (waiting.length) schedule();
  }

  function schedule() {
    if (!cancelSlice) cancelSlice = afterPaint(showWaiting);
  }

  // Forgets the cards still waiting: a newer pass decides for them.
  function drop() {
    waiting = [];
    if (cancelSlice) { cancelSlice(); cancelSlice = null; }
  }

  // Every card of the list, in order, shown or hidden for the filter. With `progressive`, cards to
  // show past the first screenful wait for the frames after this one.
  function pass(cards, progressive) {
    drop();
    let shown = 0;
    for (const card of cards) {
      if (progressive && shown >= FIRST_SHOWN && card.el.hidden && shows(card)) {
        waiting.push(card);
        continue;
      }
      show(card, shown);
      if (!card.el.hidden) shown++;
    }
    chunks.hideAllEmpty();
    waitingShown = shown;
    if (waiting.length) schedule();
  }

  return { show, pass };
}
