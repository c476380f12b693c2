// Where the cards sit: every card in chunks of CHUNK, in list order. The browser skips drawing a chunk
// out of view, and tracking a hundred chunks costs it far less per frame than tracking a thousand
// cards. A filter hides cards rather than moving them, so switching filters touches attributes only; a
// chunk with no shown card is hidden itself.

import { el } from './dom.js';

export const CHUNK = 10;

export function createChunks(listEl) {
  const chunks = [];

  // Puts each element at its place (element i in chunk i / CHUNK), moving only what is out of place,
  // and drops the chunks and elements left over past the end.
  function arrange(elements) {
    elements.forEach((e, i) => {
      const k = Math.floor(i / CHUNK);
      if (!chunks[k]) {
        chunks[k] = el('div', 'dl-chunk');
        chunks[k].setAttribute('role', 'none');
        listEl.append(chunks[k]);
      }
      const at = chunks[k].children[i % CHUNK] || null;
      if (e !== at) chunks[k].insertBefore(e, at);
    });
    // Whatever insertions pushed past a chunk's end was moved on already; what is left is surplus.
    const n = elements.length;
    chunks.forEach((box, k) => {
      while (box.children.length > Math.max(0, Math.min(CHUNK, n - k * CHUNK))) box.lastElementChild.remove();
    });
    while (chunks.length > Math.ceil(n / CHUNK)) chunks.pop().remove();
  }

  function hideEmpty(from, to) {
    for (let k = from; k < to && k < chunks.length; k++) {
      const empty = !Array.prototype.some.call(chunks[k].children, (c) => !c.hidden);
      if (chunks[k].hidden !== empty) chunks[k].hidden = empty;
    }
  }

  return {
    arrange,
    hideAllEmpty: () => hideEmpty(0, chunks.length),
    // The chunk of the element at list index i.
    hideEmptyAt: (i) => { const k = Math.floor(i / CHUNK); hideEmpty(k, k + 1); },
    // The chunks holding any of `elements`.
    hideEmptyOf(elements) {
      const touched = new Set(elements.map((e) => e.parentElement));
      chunks.forEach((box, k) => { if (touched.has(box)) hideEmpty(k, k + 1); });
    },
  };
}
