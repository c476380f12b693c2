'use strict';
// When the page draws: single changes at once, bursts of progress a few times a second, state changes
// never held back.

const { test } = require('node:test');
const assert = require('node:assert/strict');

async function setup() {
  const { createRedraw } = await import('../../web/redraw.js');
  let t = 0;
  const timers = [];
  const drawn = [];
  const redraw = createRedraw({
    apply: (changes) => drawn.push(changes.map((c) => (c.type === 'record' ? c.record.id + ':' + c.record.v + '<' + (c.prev ? c.prev.v : '-') : c.type))),
    now: () => t,
    later: (fn, ms) => timers.push({ fn, at: t + ms }),
    windowMs: 100,
    burst: 3,
  });
  const tick = (ms) => {
    t += ms;
    for (const timer of timers.splice(0).filter((x) => { if (x.at <= t) return true; timers.push(x); return false; })) timer.fn();
  };
  return { redraw, drawn, timers, tick };
}
const progress = (id, v, state = 'running') => ({ type: 'record', record: { id, v, state }, prev: { id, v: v - 1, state: 'running' } });

test('a few changes are drawn one by one, at once', async () => {
  const { redraw, drawn, timers } = await setup();
  for (let v = 1; v <= 3; v++) redraw.change(progress('a', v));
  assert.deepEqual(drawn, [['a:1<0'], ['a:2<1'], ['a:3<2']]);
  assert.equal(timers.length, 0);
});

test('a burst is drawn once per window, each download once with its latest record', async () => {
  const { redraw, drawn, timers, tick } = await setup();
  for (let v = 1; v <= 3; v++) redraw.change(progress('a', v));
  drawn.length = 0;
  redraw.change(progress('a', 4));
  redraw.change(progress('b', 10));
  redraw.change(progress('a', 5));
  assert.deepEqual(drawn, [], 'held');
  assert.equal(timers.length, 1, 'one timer for the whole burst');
  tick(100);
  assert.deepEqual(drawn, [['a:5<3', 'b:10<9']], 'the earliest prev, the latest record');
  // The next window still counts as busy: the burst before it decides.
  tick(10);
  redraw.change(progress('c', 1));
  assert.deepEqual(drawn.length, 1);
  tick(100);
  assert.deepEqual(drawn[1], ['c:1<0']);
  // A quiet window later, changes are drawn at once again.
  tick(500);
  redraw.change(progress('c', 2));
  assert.deepEqual(drawn[2], ['c:2<1']);
});

test('a change of state or a new download is drawn at once and alone; a snapshot after what waited', async () => {
  const { redraw, drawn, tick } = await setup();
  for (let v = 1; v <= 5; v++) redraw.change(progress('a', v));
  redraw.change(progress('b', 1));
  drawn.length = 0;
  redraw.change({ type: 'record', record: { id: 'a', v: 6, state: 'paused' }, prev: { id: 'a', v: 5, state: 'running' } });
  assert.deepEqual(drawn, [['a:6<3']], 'the paused record with the prev drawn last; the other download keeps waiting');
  redraw.change(progress('b', 2));
  redraw.change({ type: 'record', record: { id: 'n', v: 1, state: 'queued' } });
  assert.deepEqual(drawn.slice(1), [['n:1<-']]);
  redraw.change({ type: 'snapshot' });
  assert.deepEqual(drawn.slice(2), [['b:2<0'], ['snapshot']], 'what waited, then the snapshot that supersedes it');
  tick(100);
  assert.equal(drawn.length, 4, 'nothing drawn twice');
});
