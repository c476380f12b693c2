'use strict';
// Faults found by trying the page with hostile and incomplete data, and details of its layout.

const { test } = require('node:test');
const {
  assert, usePageHost, listening, until, waitToast, calls, info, snapshot,
} = require('./harness');

const openPage = usePageHost();

const T0 = 1741942800;
const DIGEST = '3f1a9c0e5b7d2468ace013579bdf2468ace013579bdf2468ace013579bdf2468';

async function shell(replies, opts) {
  const s = await openPage(Object.assign({
    bridge: { replies: Object.assign({ get_state: snapshot([]), list_interfaces: [], take_auto_resume_notice: [] }, replies) },
  }, opts));
  return listening(s);
}

test('a removed download stays removed when its event arrives during the re-read', async () => {
  const gone = info({ id: 'g', state: 'cancelled', created_at: T0 + 1 });
  const kept = info({ id: 'k', state: 'paused', created_at: T0, total: 10, received: 1 });
  const s = await shell({ get_state: snapshot([gone, kept]) });
  const { page } = s;
  await page.evaluate(() => window.__fake.hold.add('get_state'));
  await page.click('.dl[data-id="g"] button[data-tip="Quitar"]');
  await until(page, () => (window.__fake.held.get_state || []).length === 1, null, 'pending re-read');
  await s.emit(gone); // the backend's last word on it, sent before the removal
  await page.evaluate(([snap]) => window.__fake.release('get_state', snap), [snapshot([kept])]);
  await until(page, () => window.__fake.calls.filter((c) => c.cmd === 'list_interfaces').length === 2, null, 'refresh done');
  assert.deepEqual(await page.$$eval('#list .dl', (c) => c.map((e) => e.dataset.id)), ['k']);
  await s.emit(gone);
  assert.deepEqual(await page.$$eval('#list .dl', (c) => c.map((e) => e.dataset.id)), ['k']);
  await s.close();
});

test('names and addresses with bidirectional controls, tokens, missing fields and odd rejections', async () => {
  const tricky = info({
    id: 't', filename: 'factura\u202Efdp.exe', url: 'https://ghp_S3cr3tT0k3n@files.test/factura\u202Efdp.exe',
    state: 'running', total: 100, received: 10, created_at: T0 + 1,
  });
  const bare = { id: 'bare', state: 'failed', created_at: T0 };
  const s = await shell({ get_state: snapshot([tricky, bare]), pause_download: { reject: { code: 'E_STATE', detail: 'parada' } } });
  const { page } = s;
  assert.equal(await page.textContent('.dl[data-id="t"] .dl-name'), 'factura\uFFFDfdp.exe');
  assert.equal(await page.textContent('.dl[data-id="t"] .dl-url-text'), 'https://••••@files.test/factura%E2%80%AEfdp.exe');
  assert.equal(await page.evaluate(() => document.body.innerText.includes('S3cr3t')), false);
  assert.equal(await page.getAttribute('.dl[data-id="t"] .url-copy', 'data-url'), tricky.url, 'copying gives the real address');
  const bareText = await page.$eval('.dl[data-id="bare"]', (e) => e.textContent + ' ' + Array.from(e.querySelectorAll('[data-tip], [aria-label]'))
    .map((x) => (x.getAttribute('data-tip') || '') + (x.getAttribute('aria-label') || '')).join(' '));
  assert.doesNotMatch(bareText, /undefined|null|NaN/);
  await page.click('.dl[data-id="t"] button[data-tip="Pausar"]');
  await waitToast(page, '{"code":"E_STATE","detail":"parada"}');
  await s.emit({ ...tricky, state: 'completed', sha256: DIGEST, expected_sha256: DIGEST, hash_valid: true, filename: undefined });
  await waitToast(page, '✓ Hash SHA-256 correcto en “”');
  await s.close();
});

test('paused cards are drawn at 70 % once their entrance is over', async () => {
  const s = await shell({ get_state: snapshot([info({ id: 'p', state: 'paused', total: 10, received: 1 })]) });
  const opacity = await s.page.$eval('.dl[data-id="p"]', (e) => {
    for (const a of e.getAnimations()) a.finish();
    return getComputedStyle(e).opacity;
  });
  assert.equal(opacity, '0.7');
  await s.close();
});

test('layout: the settings dialog keeps each label on one line and the controls of a row in line', async () => {
  // The window's first size and a wider one; the dialog is as wide at both.
  for (const viewport of [{ width: 1120, height: 780 }, { width: 1280, height: 780 }]) {
    const s = await shell({}, { viewport });
    const { page } = s;
    await page.click('#toggleProxyBtn');
    await page.evaluate(() => { for (const a of document.getAnimations()) a.finish(); });
    // Row by row: a row starts at a field that does not lie right of the one before.
    const rows = await page.$$eval('#proxyPanel .proxy-grid, #proxyPanel .perf-grid', (grids) => {
      const out = [];
      for (const grid of grids) {
        let left = Infinity;
        for (const field of grid.querySelectorAll(':scope > .field')) {
          const at = field.getBoundingClientRect().left;
          if (at <= left) out.push([]);
          left = at;
          const label = field.querySelector('label');
          out[out.length - 1].push({
            label: label.textContent.trim(),
            labelHeight: label.getBoundingClientRect().height,
            top: field.querySelector(':scope > :not(label)').getBoundingClientRect().top,
          });
        }
      }
      return out;
    });
    const where = viewport.width + ' px: ' + JSON.stringify(rows);
    const line = Math.min(...rows.flat().map((f) => f.labelHeight));
    for (const row of rows) {
      const tops = row.map((f) => f.top);
      assert.ok(Math.max(...tops) - Math.min(...tops) <= 1, 'the controls of a row in line: ' + where);
      for (const f of row) assert.ok(f.labelHeight - line <= 1, '"' + f.label + '" on one line: ' + where);
    }
    assert.ok(rows.length >= 2, where);
    await s.close();
  }
});

test('layout: digest buttons at the right edge, interfaces kept whole, long toasts capped, Linux top bar', async () => {
  const ifaces = [{ name: 'enp3s0f1', ips: ['192.168.100.200'] }, { name: 'wlp2s0', ips: ['10.20.30.40'] }, { name: 'tun0', ips: ['10.8.0.2'] }];
  const done = (id, t, extra) => info(Object.assign({ id, state: 'completed', total: 10, received: 10, sha256: DIGEST, created_at: t }, extra));
  const s = await shell({
    get_state: snapshot([
      done('v', T0 + 3, { expected_sha256: DIGEST, hash_valid: true }),
      done('h', T0 + 2),
      info({ id: 'i', state: 'running', total: 10, received: 1, created_at: T0 + 1, bound_ifaces: ifaces.map((x) => x.name),
        iface_speeds: ifaces.map((x) => ({ name: x.name, speed_bps: 123456789 })) }),
    ], { proxy: { enabled: true, scheme: 'socks5', host: 'proxy.example.internal', port: 1080 },
      settings: { max_connections: 4, max_speed_kbps: 0, interface: 'enp3s0f1', resume_on_start: false, max_auto_resume: 3 } }),
    list_interfaces: ifaces,
    reveal_in_finder: { reject: 'x'.repeat(4000) },
  }, { viewport: { width: 820, height: 560 } });
  const { page } = s;
  const rightGap = (id) => page.$eval(`.dl[data-id="${id}"] .dl-hash`, (row) => {
    const last = row.lastElementChild.getBoundingClientRect().right;
    return Math.round(row.getBoundingClientRect().right - last);
  });
  assert.equal(await rightGap('v'), await rightGap('h'), 'the same right edge with a verdict and with the hint');
  assert.ok(await rightGap('h') < 12);
  const entries = await page.$$eval('.dl[data-id="i"] .iface-entry', (es) => es.map((e) => e.getClientRects().length));
  assert.deepEqual(entries, [1, 1, 1], 'each interface with its figures on one line');

  assert.equal(await page.getAttribute('.dl[data-id="h"] .dl-actions button:first-child', 'data-tip'), 'Mostrar en carpeta');
  await page.click('.dl[data-id="h"] button[data-tip="Mostrar en carpeta"]');
  await page.waitForSelector('#toasts .toast.err');
  const toast = await page.$eval('#toasts .toast.err .toast-text', (e) => ({ h: e.clientHeight, sh: e.scrollHeight, overflow: getComputedStyle(e).overflowY }));
  assert.ok(toast.h < 300 && toast.sh > toast.h && toast.overflow === 'auto', JSON.stringify(toast));

  assert.equal(await page.$eval('.topbar', (e) => getComputedStyle(e).paddingLeft), '0px', 'no room kept for window buttons');
  const overlap = await page.evaluate(() => {
    const a = document.querySelector('.brand-text h1').getBoundingClientRect();
    return Array.from(document.querySelectorAll('.topbar-right > :not(.hidden)')).some((e) => {
      const b = e.getBoundingClientRect();
      return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    });
  });
  assert.equal(overlap, false, 'the title is not covered at 820 px');
  assert.equal(await page.$eval('html', (e) => getComputedStyle(e).colorScheme), 'dark');
  const placeholder = await page.$eval('.url-placeholder', (e) => ({ text: e.textContent, icons: e.querySelectorAll('svg').length }));
  assert.equal(placeholder.icons, 1);
  assert.doesNotMatch(placeholder.text + await page.getAttribute('#urlInput', 'placeholder'), /\u{1F4CB}/u);
  await s.close();
});

test('compare: sizes that round alike show the exact counts', async () => {
  const s = await shell({ compare_files: { a_path: '/a/x.iso', b_path: '/b/x.iso', a_size: 12345678, b_size: 12345679, a_sha256: DIGEST, b_sha256: null, identical: false } });
  const { page } = s;
  await page.click('#toggleCompareBtn');
  await page.fill('#cmpA', '/a/x.iso');
  await page.fill('#cmpB', '/b/x.iso');
  await page.click('#cmpRun');
  await page.waitForSelector('.cmp-file-meta');
  assert.deepEqual(await page.$$eval('.cmp-file-meta', (e) => e.map((x) => x.textContent)),
    ['11.8 MB (12\u202F345\u202F678 B)', '11.8 MB (12\u202F345\u202F679 B)']);
  assert.equal((await calls(page, 'compare_files'))[0].args.b, '/b/x.iso');
  await s.close();
});

// The page paints with the CPU, so anything that moves between updates costs a frame each time.
test('cards: no entrance for the first state, no endless motion, a dot that beats once per arrival of bytes', async () => {
  const run = (received, state) => info({ id: 'r', state: state || 'running', total: 1000, received, speed_bps: 10, created_at: T0 + 1 });
  const s = await shell({ get_state: snapshot([run(100), info({ id: 'p', state: 'paused', total: 10, received: 1, created_at: T0 })]) });
  const { page } = s;
  const cardAnimations = () => page.$$eval('.dl', (cards) => cards.flatMap((c) => c.getAnimations({ subtree: true })).map((a) => a.animationName));
  assert.deepEqual(await cardAnimations(), [], 'the cards of the first state are drawn where they stay');
  const beating = () => page.$eval('.dl[data-id="r"] .badge .dot', (e) => e.classList.contains('beat'));
  const steps = [
    [run(200), true], // bytes came
    [run(200), true], // the same record again: no beat of its own
    [run(300), false],
    [run(300), false], // stalled: the dot stays as it is
    [run(300, 'paused'), false],
    [run(400), false], // running again: the beat starts over
    [run(500), true],
  ];
  for (const [i, [record, want]] of steps.entries()) {
    await s.emit(record);
    assert.equal(await beating(), want, 'step ' + i + ': received ' + record.received + ', ' + record.state);
  }
  const endless = await page.evaluate(() => document.getAnimations()
    .filter((a) => a.effect.getComputedTiming().iterations === Infinity).map((a) => a.animationName));
  assert.deepEqual(endless, [], 'nothing on a page with a running download moves between updates');
  // Its changes of state above gave the first state's card no entrance; a filter that shows it again does.
  const entrances = () => page.$$eval('.dl', (cards) => cards.flatMap((c) => c.getAnimations())
    .map((a) => a.animationName).filter((n) => n === 'card-in'));
  assert.deepEqual(await entrances(), []);
  await page.click('#chip-paused');
  await page.click('#chip-all');
  assert.deepEqual(await entrances(), ['card-in']);
  await s.close();
});
