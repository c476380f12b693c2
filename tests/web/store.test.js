'use strict';
// The page's store: snapshots, the events that race them, and what subscribers are told.

const { test } = require('node:test');
const assert = require('node:assert/strict');

const loadStore = async () => (await import('../../web/store.js')).Store;

// A store with a record of what it told its subscribers, and a get_state that the test answers.
async function setup() {
  const Store = await loadStore();
  const store = new Store();
  const told = [];
  store.subscribe((c) => told.push(c.type === 'record' ? 'record ' + c.record.id + ':' + c.record.v
    : c.type === 'removed' ? 'removed ' + c.id : c.type));
  const pending = [];
  const load = () => new Promise((resolve, reject) => pending.push({ resolve, reject }));
  const view = () => Array.from(store.downloads.values()).map((d) => d.id + ':' + d.v);
  return { store, told, pending, load, view };
}
const rec = (id, v) => ({ id, v });
const snap = (...downloads) => ({ downloads, proxy: null, settings: { max_connections: 2 }, default_dir: '/d' });

test('events during a refresh are held and replayed on top of the snapshot', async () => {
  const { store, told, pending, load, view } = await setup();
  const done = store.refresh(load);
  store.event(rec('a', 2));
  store.event(JSON.stringify(rec('b', 1)));
  store.event({ v: 'no id' });
  store.event('{not json');
  assert.deepEqual(view(), [], 'nothing applied while the snapshot is pending');
  pending[0].resolve(snap(rec('a', 1), rec('c', 1)));
  await done;
  assert.deepEqual(view(), ['a:2', 'c:1', 'b:1']);
  assert.deepEqual(told, ['snapshot', 'record a:2', 'record b:1']);
  assert.equal(store.settings.max_connections, 2);
  assert.equal(store.defaultDir, '/d');
  store.event(rec('c', 2));
  assert.deepEqual(view(), ['a:2', 'c:2', 'b:1'], 'applied at once when no refresh is pending');
});

test('a failed refresh still applies what it held; overlapping refreshes never go back in time', async () => {
  const { store, pending, load, view } = await setup();
  const failing = store.refresh(load);
  store.event(rec('a', 1));
  pending[0].reject('estado no disponible');
  await assert.rejects(failing, (e) => e === 'estado no disponible');
  assert.deepEqual(view(), ['a:1']);

  const first = store.refresh(load);
  store.event(rec('a', 2));
  const second = store.refresh(load);
  store.event(rec('a', 3));
  // The second snapshot answers first and knows a:2; the first, older one, answers last.
  pending[2].resolve(snap(rec('a', 2)));
  await second;
  assert.deepEqual(view(), ['a:3'], 'the events since the second refresh replayed');
  store.event(rec('a', 4));
  pending[1].resolve(snap(rec('a', 1)));
  await first;
  assert.deepEqual(view(), ['a:4'], 'the older snapshot is ignored, the held event applied');
});

test('forgetting a download tells the views once', async () => {
  const { store, told, pending, load } = await setup();
  const done = store.refresh(load);
  pending[0].resolve(snap(rec('a', 1)));
  await done;
  told.length = 0;
  store.forget('a');
  store.forget('a');
  assert.deepEqual(told, ['removed a']);
  assert.equal(store.downloads.size, 0);
});

test('a download the user removed never comes back, also from events held during a refresh', async () => {
  const { store, pending, load, view } = await setup();
  const first = store.refresh(load);
  pending[0].resolve(snap(rec('a', 1), rec('b', 1), rec('c', 1)));
  await first;
  // The user removes a; the re-read is pending when a late event of a arrives.
  store.forget('a');
  const again = store.refresh(load);
  store.event(rec('a', 2));
  store.event(rec('b', 2));
  pending[1].resolve(snap(rec('b', 1)));
  await again;
  assert.deepEqual(view(), ['b:2'], 'c vanished from the snapshot; a was removed; b follows its event');
  store.event(rec('a', 3));
  store.event(rec('c', 2));
  assert.deepEqual(view(), ['b:2'], 'later events of removed downloads are dropped too');
  store.event(rec('d', 1));
  assert.deepEqual(view(), ['b:2', 'd:1'], 'a new download still comes in');
});

// `created_at` counts whole seconds: the backend lists one second's downloads latest registered first,
// and one the page first hears of by event was registered after all it knows.
test('downloads of one second keep the newest on top, from a snapshot and from events', async () => {
  const { store, pending, load } = await setup();
  const at = (id, created_at) => ({ id, created_at });
  const order = () => Array.from(store.downloads.values()).sort(store.newestFirst).map((d) => d.id);
  const first = store.refresh(load);
  pending[0].resolve(snap(at('new', 11), at('b', 10), at('a', 10), at('old', 9)));
  await first;
  assert.deepEqual(order(), ['new', 'b', 'a', 'old'], 'the snapshot\'s order within one second');
  store.event(at('c', 10));
  store.event(at('d', 10));
  store.event(at('b', 10));
  assert.deepEqual(order(), ['new', 'd', 'c', 'b', 'a', 'old'], 'new ones by event above their second; an update moves nothing');
  const again = store.refresh(load);
  store.event(at('e', 10));
  pending[1].resolve(snap(at('new', 11), at('c', 10), at('d', 10), at('b', 10), at('a', 10), at('old', 9)));
  await again;
  assert.deepEqual(order(), ['new', 'e', 'c', 'd', 'b', 'a', 'old'], 'the backend\'s word wins; one held during the re-read is newer');
});

test('a served state is drawn at once as the oldest: the first refresh replaces it, events wait for that', async () => {
  const { store, told, pending, load, view } = await setup();
  const done = store.refresh(load);
  store.seed(snap(rec('a', 1), rec('b', 1)));
  assert.deepEqual(view(), ['a:1', 'b:1'], 'drawn without waiting for the refresh');
  store.event(rec('a', 3));
  assert.deepEqual(view(), ['a:1', 'b:1'], 'an event waits for the refresh it may be older than');
  pending[0].resolve(snap(rec('a', 2), rec('c', 1)));
  await done;
  assert.deepEqual(view(), ['a:3', 'c:1']);
  store.seed(snap(rec('z', 1)));
  assert.deepEqual(view(), ['a:3', 'c:1'], 'a served state never goes back over a refresh');
  assert.deepEqual(told, ['snapshot', 'snapshot', 'record a:3']);
});

test('the same interfaces again tell nobody, so no card is drawn again for them', async () => {
  const { store, told } = await setup();
  const eth0 = [{ name: 'eth0', ips: ['192.0.2.1'] }];
  store.setInterfaces(eth0);
  store.setInterfaces([{ name: 'eth0', ips: ['192.0.2.1'] }]);
  store.setInterfaces([{ name: 'eth0', ips: ['192.0.2.2'] }]);
  store.setInterfaces([]);
  store.setInterfaces(null);
  assert.deepEqual(told, ['interfaces', 'interfaces', 'interfaces']);
});
