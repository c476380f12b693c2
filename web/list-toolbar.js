// What stands around the list and follows its counts: the toolbar, the clear button and the two empty
// notes (nothing at all; nothing for the chosen filter).

import { $ } from './dom.js';

export function renderToolbar(t, filter) {
  const toolbar = $('toolbar');
  if (toolbar) toolbar.classList.toggle('hidden', t.total === 0);
  const clear = $('clearDoneBtn');
  if (clear) clear.disabled = t.terminal === 0;
  const empty = $('empty');
  if (empty) empty.classList.toggle('hidden', t.total > 0);
  const emptyFilter = $('emptyFilter');
  if (emptyFilter) emptyFilter.classList.toggle('hidden', !(t.total > 0 && t.counts[filter] === 0));
}
