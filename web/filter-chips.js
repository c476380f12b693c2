// The filter chips above the list: which filter is chosen, kept across starts in the page's storage,
// the chips' markup with their counts, and the keyboard walk among them (one tab stop, the arrows move).

import { FILTERS, FILTER_KEYS } from './format.js';
import { $, el } from './dom.js';

const FILTER_STORAGE_KEY = 'qdm_filter';

export function createFilterChips() {
  let filter = 'all';

  // The chosen chip, and the one tab stop among them. Marked when the chips are built and when the
  // filter changes, never per event. A changed tabindex on the focused chip makes the browser bring
  // every style up to date on the spot, so a new choice marks the chips before the cards change,
  // while that is still cheap.
  function mark() {
    for (const [key] of FILTERS) {
      const chip = $('chip-' + key);
      if (!chip) continue;
      chip.classList.toggle('active', key === filter);
      chip.setAttribute('aria-selected', String(key === filter));
      const stop = key === filter ? '0' : '-1';
      if (chip.getAttribute('tabindex') !== stop) chip.setAttribute('tabindex', stop);
    }
  }

  // pick(key): the user chose a filter, by click or by key; the chip is marked already.
  function build(pick) {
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
      b.addEventListener('click', () => pick(key));
      box.append(b);
    }
    mark();
    box.addEventListener('keydown', (e) => {
      const at = FILTER_KEYS.indexOf(filter);
      const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: FILTER_KEYS.length - 1 }[e.key];
      if (to === undefined) return;
      e.preventDefault();
      const key = FILTER_KEYS[(to + FILTER_KEYS.length) % FILTER_KEYS.length];
      pick(key);
      const chip = $('chip-' + key);
      if (chip) chip.focus();
    });
  }

  function choose(key) {
    filter = key;
    try { window.localStorage.setItem(FILTER_STORAGE_KEY, key); } catch { /* storage refused: keep it in memory */ }
    mark();
  }

  function restore() {
    try {
      const stored = window.localStorage.getItem(FILTER_STORAGE_KEY);
      if (FILTER_KEYS.includes(stored)) filter = stored;
    } catch { /* storage unavailable: stay on "all" */ }
  }

  // Each chip's count, from the tally.
  function renderCounts(t) {
    for (const [key] of FILTERS) {
      const chip = $('chip-' + key);
      if (!chip) continue;
      const count = chip.querySelector('.count');
      const n = String(t.counts[key]);
      if (count && count.textContent !== n) count.textContent = n;
    }
  }

  return { build, choose, restore, renderCounts, get filter() { return filter; } };
}
