// When store changes reach the screen: each at once while they are few, and during a burst of progress
// (a hundred running downloads send over three hundred events a second) a few times a second, each
// download drawn once with its latest record. Every frame the page draws costs style, layout and paint
// whatever changed, so fewer, fuller redraws are what keep a long list cheap. A change of state, and
// anything that is not one download's progress, is drawn at once: a new state alone, anything else after
// what was waiting.

// apply(changes): draws the changes, in order. now(): milliseconds of a clock that runs. later(fn, ms):
// a timer.
export function createRedraw({ apply, now, later, windowMs = 400, burst = 24 }) {
  let windowStart = -Infinity;
  let count = 0; // changes in the current window
  let before = 0; // changes in the window before it
  let pending = new Map(); // download id → its coalesced change
  let timer = null;

  function flush() {
    timer = null;
    if (!pending.size) return;
    const batch = Array.from(pending.values());
    pending = new Map();
    apply(batch);
  }

  function urgent(c) {
    return c.type !== 'record' || !c.prev || c.prev.state !== c.record.state;
  }

  return {
    change(c) {
      const t = now();
      if (!(t - windowStart < windowMs)) {
        before = t - windowStart < 2 * windowMs ? count : 0;
        windowStart = t;
        count = 0;
      }
      count++;
      if (urgent(c)) {
        // One download's new state goes alone, with whatever of its own waited: the others' progress
        // keeps its window (drawing it too would put a hundred card updates between a click on
        // "Pausar" and its answer). A snapshot or a removal goes after everything that waited, which it
        // supersedes.
        if (c.type !== 'record') { flush(); apply([c]); return; }
        const waiting = pending.get(c.record.id);
        if (waiting) { pending.delete(c.record.id); c = { ...c, prev: waiting.prev }; }
        apply([c]);
        return;
      }
      const waiting = pending.get(c.record.id);
      if (waiting) { waiting.record = c.record; return; }
      if (count <= burst && before <= burst && !pending.size) { apply([c]); return; }
      pending.set(c.record.id, { ...c });
      if (!timer) timer = later(flush, windowMs);
    },
    flush,
  };
}
