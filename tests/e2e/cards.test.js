'use strict';
// Cards that never contradict themselves, the list's order within one second, long names, and the
// layout of the options row and of the page's scroll bar, measured in the browser.

const { test } = require('node:test');
const {
  assert, usePageHost, listening, until, rightClick, screenshot, info, snapshot,
} = require('./harness');

const openPage = usePageHost();

const MiB = 1024 * 1024;
const T0 = 1741942800;

async function shell(downloads, opts) {
  const s = await openPage(Object.assign({
    bridge: { replies: { get_state: snapshot(downloads || []), list_interfaces: [], take_auto_resume_notice: [] } },
  }, opts));
  return listening(s);
}

const ids = (page) => page.$$eval('#list .dl:not([hidden])', (cards) => cards.map((c) => c.dataset.id));

test('downloads added within one second list the newest on top, by event and after a re-read', async () => {
  const s = await shell([info({ id: 'old', state: 'completed', created_at: T0 - 1 })]);
  const { page } = s;
  for (const id of ['first', 'second', 'third']) await s.emit(info({ id, state: 'queued', created_at: T0 }));
  await s.emit(info({ id: 'first', state: 'running', created_at: T0 }));
  assert.deepEqual(await ids(page), ['third', 'second', 'first', 'old']);

  // The backend lists them in its own order (latest registered first); a re-read keeps it.
  await page.evaluate((snap) => { window.__fake.replies.get_state = snap; }, snapshot(['third', 'second', 'first']
    .map((id) => info({ id, state: 'queued', created_at: T0 })).concat(info({ id: 'old', state: 'completed', created_at: T0 - 1 }))));
  await page.evaluate(() => { window.__fake.replies.clear_finished = 1; });
  await page.click('#clearDoneBtn');
  await until(page, () => window.__fake.calls.filter((c) => c.cmd === 'list_interfaces').length === 2, null, 'the re-read');
  assert.deepEqual(await ids(page), ['third', 'second', 'first', 'old']);
  await s.close();
});
