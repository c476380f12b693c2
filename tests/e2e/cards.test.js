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

// What each card shows of its progress: percentage, fill, segment bars, size and state.
function cardView(page, id) {
  return page.$eval(`.dl[data-id="${id}"]`, (card) => ({
    pct: card.querySelector('.dl-pct').textContent,
    fill: card.querySelector('.fill').style.transform,
    segs: Array.from(card.querySelectorAll('.seg'), (s) => s.className),
    size: card.querySelector('.dl-meta > span').textContent,
    badge: card.querySelector('.badge').textContent,
  }));
}

const full = (n) => Array(n).fill('seg done');

// One card per state, as the backend reports them; `want` is what the card must show.
const STATES = [
  {
    d: info({ id: 'run', state: 'running', filename: 'debian-12.8.0-amd64-netinst.iso', total: 8 * MiB, received: 3 * MiB, speed_bps: MiB,
      segments: 4, connections: 4, seg_progress: [2 * MiB, MiB, 0, 0], created_at: T0 + 5 }),
    want: { pct: '38%', fill: 'scaleX(0.38)', segs: ['seg done', 'seg active', 'seg', 'seg'], size: '3.0 MB / 8.0 MB', badge: 'Descargando' },
  },
  {
    d: info({ id: 'ranges', state: 'completed', filename: 'small-5mb.bin', total: 5 * MiB, received: 5 * MiB, segments: 8, connections: 4,
      seg_progress: Array(5).fill(MiB), completed_at: T0 + 60, created_at: T0 + 4 }),
    want: { pct: '100%', fill: 'scaleX(1)', segs: full(8), size: '5.0 MB / 5.0 MB', badge: 'Completada' },
  },
  {
    d: info({ id: 'noranges', state: 'completed', filename: 'no-ranges.tar.gz', total: 8 * MiB, received: 8 * MiB, segments: 8,
      connections: 4, seg_progress: [8 * MiB], range_fallback: true, completed_at: T0 + 60, created_at: T0 + 3 }),
    want: { pct: '100%', fill: 'scaleX(1)', segs: full(8), size: '8.0 MB / 8.0 MB', badge: 'Completada' },
  },
  {
    d: info({ id: 'cancelled', state: 'cancelled', filename: 'cancelled.iso', total: 8 * MiB, received: 928 * 1024, segments: 8,
      connections: 4, seg_progress: [928 * 1024, 0, 0, 0, 0, 0, 0, 0], created_at: T0 + 2 }),
    want: { pct: '', fill: 'scaleX(0)', segs: [], size: '0 B / 8.0 MB', badge: 'Cancelada' },
  },
  {
    d: info({ id: 'failed', state: 'failed', filename: 'failed.zip', total: 4 * MiB, received: MiB, segments: 2, connections: 2,
      seg_progress: [MiB, 0], error: 'el servidor respondió con HTTP 403', created_at: T0 + 1 }),
    want: { pct: '25%', fill: 'scaleX(0.25)', segs: ['seg partial', 'seg'], size: '1.0 MB / 4.0 MB', badge: 'Error' },
  },
];

test('each state shows what is on disk: full bars when completed, nothing when cancelled', async () => {
  for (const viewport of [{ width: 1280, height: 800 }, { width: 820, height: 560 }]) {
    const s = await shell(STATES.map((c) => c.d), { viewport });
    const { page } = s;
    for (const { d, want } of STATES) assert.deepEqual(await cardView(page, d.id), want, d.id);
    assert.equal(await page.textContent('#statBytes'), '17.0 MB', 'the cancelled download\'s bytes are not counted');

    // The same holds when the states arrive by event on cards already drawn.
    await s.emit(info({ ...STATES[0].d, id: 'later', created_at: T0 + 6 }));
    await s.emit({ ...STATES[3].d, id: 'later', created_at: T0 + 6 });
    assert.deepEqual(await cardView(page, 'later'), STATES[3].want, 'running, then cancelled');
    await s.emit({ ...STATES[2].d, id: 'later', created_at: T0 + 6, state: 'running', received: 3 * MiB, seg_progress: [3 * MiB] });
    await s.emit({ ...STATES[2].d, id: 'later', created_at: T0 + 6 });
    assert.deepEqual(await cardView(page, 'later'), STATES[2].want, 'one stream, then completed');

    await page.evaluate(() => { for (const a of document.getAnimations()) a.finish(); });
    await screenshot(page, 'cards-' + viewport.width);
    for (const { d } of STATES) {
      await page.$eval(`.dl[data-id="${d.id}"]`, (e) => e.scrollIntoView({ block: 'center' }));
      await screenshot(page, 'card-' + viewport.width + '-' + d.id, { clip: await page.$eval(`.dl[data-id="${d.id}"]`, (e) => {
        const r = e.getBoundingClientRect();
        return { x: r.x, y: r.y, width: r.width, height: r.height };
      }) });
    }
    await s.close();
  }
});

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

test('a long name keeps its extension in sight; the whole name stays in the title', async () => {
  const name = 'factura-enero.pdf' + '-'.repeat(150) + '.exe';
  const s = await shell([info({ id: 'n', filename: name, state: 'completed', total: 10, received: 10 })], { viewport: { width: 820, height: 560 } });
  const { page } = s;
  const shown = () => page.$eval('.dl[data-id="n"] .dl-name', (e) => {
    const tail = e.querySelector('.name-tail');
    const head = e.querySelector('.name-head');
    const box = e.getBoundingClientRect();
    const t = tail.getBoundingClientRect();
    return { title: e.dataset.tip, tail: tail.textContent, inside: t.left >= box.left && t.right <= box.right + 0.5, cut: head.scrollWidth > head.clientWidth };
  });
  assert.deepEqual(await shown(), { title: name, tail: '------.exe', inside: true, cut: true });
  assert.equal(await page.textContent('.dl[data-id="n"] .dl-name'), name, 'read whole by assistive technology');
  await rightClick(page, '.dl[data-id="n"] .dl-url');
  const head = await page.$eval('.ctx-head', (e) => ({ title: e.dataset.tip, tail: e.querySelector('.name-tail').textContent }));
  assert.deepEqual(head, { title: name, tail: '------.exe' });
  await s.close();
});

test('layout: the options row lines up, and the scroll bar never moves the page sideways', async () => {
  for (const viewport of [{ width: 1280, height: 800 }, { width: 820, height: 560 }]) {
    const s = await shell([], { viewport });
    const { page } = s;
    const appBox = () => page.$eval('#app', (e) => {
      const r = e.getBoundingClientRect();
      return { left: r.left, right: window.innerWidth - r.right, scrolls: document.body.scrollHeight > document.body.clientHeight };
    });
    await page.$eval('#empty', (e) => { e.hidden = true; }); // short enough not to scroll
    const still = await appBox();
    assert.equal(still.scrolls, false);
    for (let i = 0; i < 12; i++) await s.emit(info({ id: 'd' + i, state: 'paused', total: 10, received: 5, created_at: T0 + i }));
    const scrolling = await appBox();
    assert.equal(scrolling.scrolls, true);
    assert.equal(scrolling.left, still.left, 'the page stays where it was when the scroll bar comes');
    assert.ok(Math.abs(scrolling.left - scrolling.right) <= 0.5, 'and stays centred: ' + JSON.stringify(scrolling));

    await page.click('#optsToggle');
    await page.evaluate(() => { for (const a of document.getAnimations()) a.finish(); });
    const opts = await page.$$eval('#optsRow .opt', (list) => list.map((o) => {
      const box = (e) => { const r = e.getBoundingClientRect(); return { top: r.top, height: r.height }; };
      const control = o.querySelector('.stepper, .iface-chips, .if-row > input, input');
      return {
        label: box(o.querySelector('label')),
        control: box(control),
        parts: Array.from(o.querySelectorAll('.stepper > *'), box),
      };
    }));
    const rows = new Map();
    for (const o of opts) {
      const key = Math.round(o.label.top);
      if (!rows.has(key)) rows.set(key, []);
      rows.get(key).push(o);
    }
    const near = (a, b) => Math.abs(a - b) <= 0.5;
    const labelHeight = opts[0].label.height;
    for (const o of opts) {
      const first = rows.get(Math.round(o.label.top))[0];
      const where = viewport.width + ' px: ' + JSON.stringify(o);
      assert.ok(near(o.label.height, labelHeight), 'every label one line: ' + where);
      assert.ok(near(o.label.top, first.label.top), 'labels of a row on one line: ' + where);
      assert.ok(near(o.control.top, first.control.top) && near(o.control.height, first.control.height), 'controls of a row alike: ' + where);
      for (const p of o.parts) assert.ok(near(p.top, o.control.top) && near(p.height, o.control.height), 'stepper parts flush: ' + where);
    }
    assert.ok(rows.size >= 2, 'the options take more than one row');
    await page.$eval('.add-card', (e) => e.scrollIntoView());
    await screenshot(page, 'options-' + viewport.width, { clip: await page.$eval('.add-card', (e) => {
      const r = e.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    }) });
    await s.close();
  }
});

test('a tooltip is only ever shown for the element under the pointer, also when a card changes under it', async () => {
  const d = info({ id: 'r', state: 'running', filename: 'r.bin', total: 8 * MiB, received: MiB, segments: 1, seg_progress: [MiB] });
  const s = await shell([d]);
  const { page } = s;
  const cancel = '.dl[data-id="r"] button[data-tip="Cancelar"]';
  const box = await (await page.$(cancel)).boundingBox();
  const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  await page.mouse.move(at.x, at.y);
  await page.clock.runFor(1000);
  await until(page, () => { const t = document.querySelector('.tip:not(.hidden)'); return t && t.textContent === 'Cancelar'; },
    null, 'the tooltip of the button under the pointer');
  // No element carries a title: the web view's own tooltip would keep the old button's text.
  assert.equal(await page.$$eval('[title]', (els) => els.length), 0);

  // The download ends under the still pointer: its buttons are replaced. The tooltip is looked at
  // as soon as the old button is gone, before the browser has handled any pointer event since.
  const tipThen = await page.evaluate(([sel, rec]) => new Promise((resolve) => {
    const old = document.querySelector(sel);
    const look = new MutationObserver(() => {
      if (old.isConnected) return;
      look.disconnect();
      const t = document.querySelector('.tip:not(.hidden)');
      resolve(t ? t.textContent : null);
    });
    look.observe(document.body, { childList: true, subtree: true });
    window.__fake.emit(rec);
  }), [cancel, { ...d, state: 'cancelled' }]);
  assert.equal(tipThen, null, 'the old button\'s tooltip went with it');
  const shown = () => page.evaluate(([x, y]) => {
    const t = document.querySelector('.tip:not(.hidden)');
    const under = document.elementFromPoint(x, y);
    const own = under && under.closest('[data-tip]');
    return { tip: t ? t.textContent : null, under: own ? own.dataset.tip : null };
  }, [at.x, at.y]);
  await page.clock.runFor(1000);
  const later = await shown();
  assert.ok(later.tip === null || later.tip === later.under, JSON.stringify(later));
  await s.close();
});
