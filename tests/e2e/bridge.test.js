'use strict';
// The page inside the shell: a fake `window.quilvo` is injected before the page loads. It records every
// command with its arguments, answers from a table, and lets the test push "download-updated" records.

const { test } = require('node:test');
const {
  assert, usePageHost, listening, until, toasts, waitToast, calls, rightClick, screenshot, info, snapshot,
} = require('./harness');

const openPage = usePageHost();

const MiB = 1024 * 1024;
const T0 = 1741942800; // 2025-03-14 10:00 in Madrid, the page clock's day
const IFACES = [
  { name: 'eth0', ips: ['192.0.2.10', 'fe80::1'], mac: 'AA:BB:CC:DD:EE:01' },
  { name: 'wlan0', ips: ['fe80::2', '198.51.100.7'], mac: null },
];
const DIGEST = '3f1a9c0e5b7d2468ace013579bdf2468ace013579bdf2468ace013579bdf2468';

async function shell(opts) {
  const o = opts || {};
  const replies = Object.assign({ get_state: snapshot([]), list_interfaces: IFACES, take_auto_resume_notice: [] }, o.replies);
  const s = await openPage({
    bridge: { replies, hold: o.hold || [] }, viewport: o.viewport, grantClipboard: o.grantClipboard, onDialog: o.onDialog,
    firstState: o.firstState,
  });
  await listening(s);
  s.reply = (cmd, value) => s.page.evaluate(([c, v]) => { window.__fake.replies[c] = v; }, [cmd, value]);
  return s;
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const cardText = (page, id, sel) => text(page, `.dl[data-id="${id}"] ${sel}`);
const actionTitles = (page, id) => page.$$eval(`.dl[data-id="${id}"] .dl-actions button`, (bs) => bs.map((b) => b.dataset.tip));
const toastTexts = async (page) => (await toasts(page)).map((t) => t.text);

test('in the shell: start-up order, no demo, notice asked again once after 250 ms', async () => {
  const names = ['a.iso', 'b.zip', 'c.bin', 'd.img', 'e.tar'];
  const s = await shell({ replies: { take_auto_resume_notice: { sequence: [[], names] } } });
  const { page } = s;
  assert.equal(await page.$eval('body', (b) => b.classList.contains('in-shell')), true);
  assert.deepEqual((await calls(page)).map((c) => c.cmd), ['get_state', 'list_interfaces', 'take_auto_resume_notice']);
  assert.deepEqual((await calls(page))[0].args, null, 'commands without arguments get none');
  assert.equal(await page.$$eval('#list .dl', (c) => c.length), 0, 'no simulated downloads inside the shell');
  assert.equal(await page.inputValue('#destInput'), '/home/user/Downloads');
  assert.equal(await page.$eval('#toolbar', (e) => e.classList.contains('hidden')), true);
  assert.equal(await page.$eval('#empty', (e) => e.classList.contains('hidden')), false);
  assert.deepEqual(await toasts(page), []);

  await page.clock.runFor(250);
  await waitToast(page, 'Se reanudaron 5 descargas automáticamente: “a.iso”, “b.zip”, “c.bin” y 2 más');
  await page.clock.runFor(2000);
  assert.equal((await calls(page, 'take_auto_resume_notice')).length, 2, 'never a third time');
  await page.clock.runFor(2000);
  assert.deepEqual(await toasts(page), [], 'toasts leave after 3.8 s');
  await s.close();
});

test('pushed records: a new download, its progress, size, completion, digest and failures', async () => {
  const s = await shell();
  const { page, emit } = s;
  const base = { id: 'd1', created_at: T0 };
  await emit(info(Object.assign({}, base, { state: 'queued' })));
  assert.equal(await cardText(page, 'd1', '.badge'), 'En cola');
  assert.deepEqual(await actionTitles(page, 'd1'), []);
  assert.equal(await page.$eval('#toolbar', (e) => e.classList.contains('hidden')), false);

  await emit(info(Object.assign({}, base, { state: 'running', received: 1536, speed_bps: 2048 })));
  assert.deepEqual(await page.$$eval('.dl[data-id="d1"] .dl-meta > span', (sp) => sp.map((x) => x.textContent)),
    ['1.5 KB · tamaño desconocido', '2.0 KB/s', 'ETA —', '1 seg. · 1 conex.']);
  assert.equal(await cardText(page, 'd1', '.dl-pct'), '');
  assert.deepEqual(await actionTitles(page, 'd1'), ['Pausar', 'Cancelar']);

  // The size becomes known with segment data: one rebuild brings the strip in.
  const sized = Object.assign({}, base, {
    state: 'running', total: 10 * MiB, received: 5 * MiB, speed_bps: MiB, segments: 4, connections: 2,
    seg_progress: [2.5 * MiB, 2.5 * MiB, 0, 0], bound_ifaces: ['eth0'], bound_iface: 'eth0',
    iface_speeds: [{ name: 'eth0', speed_bps: MiB }], src_ips: ['192.0.2.10'],
  });
  await emit(info(sized));
  assert.deepEqual(await page.$$eval('.dl[data-id="d1"] .seg', (b) => b.map((x) => x.className)),
    ['seg done', 'seg done', 'seg', 'seg']);
  assert.equal(await cardText(page, 'd1', '.dl-pct'), '50%');
  assert.equal(await cardText(page, 'd1', '.dl-iface'), ' vía eth0 · 192.0.2.10 1.0 MB/s');
  assert.equal(await cardText(page, 'd1', '.dl-src'), '192.0.2.10');
  assert.equal(await page.getAttribute('.dl[data-id="d1"] .seg:nth-child(3)', 'data-tip'), 'Parte 3: 0 B / 2.5 MB (0%)');

  // Later progress updates the same elements in place.
  await page.$eval('.dl[data-id="d1"] .dl-meta', (m) => { m.__same = true; });
  await page.$eval('.dl[data-id="d1"] .dl-iface', (m) => { m.__same = true; });
  await emit(info(Object.assign({}, sized, { received: 7.5 * MiB, seg_progress: [2.5 * MiB, 2.5 * MiB, 1.25 * MiB, 1.25 * MiB],
    iface_speeds: [{ name: 'eth0', speed_bps: 3 * MiB }] })));
  assert.equal(await page.$eval('.dl[data-id="d1"] .dl-meta', (m) => m.__same), true, 'not rebuilt');
  assert.equal(await page.$eval('.dl[data-id="d1"] .dl-iface', (m) => m.__same), true, 'the interface line is not rebuilt');
  assert.equal(await cardText(page, 'd1', '.dl-iface'), ' vía eth0 · 192.0.2.10 3.0 MB/s');
  assert.equal(await cardText(page, 'd1', '.dl-pct'), '75%');
  assert.equal(await page.$eval('.dl[data-id="d1"] .fill', (f) => f.style.transform), 'scaleX(0.75)');
  assert.deepEqual(await page.$$eval('.dl[data-id="d1"] .seg', (b) => b.map((x) => x.className)),
    ['seg done', 'seg done', 'seg active', 'seg active']);
  assert.equal(await cardText(page, 'd1', '.dl-meta > span:nth-child(3)'), 'ETA 3s');
  assert.equal(await text(page, '#gpPct'), '75%');
  assert.equal(await text(page, '#gpSub'), '1 descarga activa · 7.5 MB de 10.0 MB');

  // Completed, digest being checked, then found wrong: the backend turns it into a failure.
  const done = Object.assign({}, sized, { state: 'completed', received: 10 * MiB, speed_bps: 0, seg_progress: [2.5 * MiB, 2.5 * MiB, 2.5 * MiB, 2.5 * MiB],
    completed_at: T0 + 60, expected_sha256: 'FFFF' + DIGEST.slice(4), hashing: true });
  await emit(info(done));
  assert.equal(await cardText(page, 'd1', '.hashing-text'), 'Validando hash SHA-256…');
  assert.deepEqual(await actionTitles(page, 'd1'), ['Mostrar en carpeta', 'Comparar con otro archivo', 'Quitar']);
  assert.equal(await cardText(page, 'd1', '.dl-date'), 'hoy 10:01');
  const mismatch = Object.assign({}, done, { state: 'failed', hashing: false, sha256: DIGEST, hash_valid: false,
    error: 'el hash SHA-256 no coincide con el esperado' });
  await emit(info(mismatch));
  await emit(info(mismatch));
  assert.equal(await cardText(page, 'd1', '.badge'), 'Error');
  assert.equal(await cardText(page, 'd1', '.hash-result'), '✗ Hash NO coincide');
  assert.equal(await cardText(page, 'd1', '.dl-hash-val'), '3f1a9c0e…9bdf2468');
  assert.equal(await cardText(page, 'd1', '.dl-error'), 'el hash SHA-256 no coincide con el esperado');
  assert.deepEqual(await toastTexts(page), ['✗ Hash SHA-256 incorrecto en “archive.tar.gz” — se marcó como error'],
    'one toast for the verdict, not one per event');

  // Another download fails with the server's text; a third one completes with a matching digest.
  await emit(info({ id: 'd2', filename: 'b.bin', created_at: T0 + 5, state: 'failed', total: 4096, received: 1024,
    error: 'no se pudo conectar: Connection refused' }));
  await emit(info({ id: 'd3', filename: 'c.bin', created_at: T0 + 9, state: 'completed', total: 10, received: 10,
    sha256: DIGEST, expected_sha256: DIGEST, hash_valid: true, completed_at: T0 + 9 }));
  assert.deepEqual(await page.$$eval('#list .dl', (c) => c.map((e) => e.dataset.id)), ['d3', 'd2', 'd1'], 'newest first');
  assert.equal(await cardText(page, 'd2', '.dl-error'), 'no se pudo conectar: Connection refused');
  assert.equal(await cardText(page, 'd3', '.hash-result'), '✓ Hash coincide');
  await waitToast(page, '✓ Hash SHA-256 correcto en “c.bin”');
  assert.equal(await text(page, '#statDone'), '1');
  await s.close();
});

test('everything from the server or the user shows as text, never as markup', async () => {
  const evil = '<img src=x onerror="window.__pwned=1"><b>x</b>';
  const noSlash = '<img src=z onerror="window.__pwned=5">';
  const rec = info({
    id: 'x1', filename: evil + '.bin', url: 'https://h.test/' + evil, state: 'failed', total: 100, received: 5,
    error: '<script>window.__pwned=2</script>fallo & "comillas"', bound_ifaces: ['<i>if0</i>'], src_ips: ['<u>10.0.0.1</u>'],
    sha256: '<svg onload="window.__pwned=3">', hash_valid: false,
  });
  const s = await shell({
    replies: {
      list_interfaces: [{ name: '<em>evil0</em>', ips: ['<s>1.1.1.1</s>'], mac: '<q>m</q>' }],
      get_history: [{ id: 'h1', url: 'https://h.test/' + evil, filename: evil, total: 1, created_at: T0, completed_at: null, state: '<x>', range_fallback: false }],
      compare_files: { a_path: '/a/' + noSlash, b_path: '/b/' + noSlash, a_size: 1, b_size: 1, a_sha256: evil, b_sha256: null, identical: false },
      pause_download: { reject: '<img src=y onerror="window.__pwned=4">rechazado' },
    },
  });
  const { page, emit } = s;
  await emit(rec);
  await emit(info(Object.assign({}, rec, { id: 'x2', state: 'running', created_at: T0 + 1 })));
  assert.equal(await cardText(page, 'x1', '.dl-name'), evil + '.bin');
  assert.equal(await cardText(page, 'x1', '.dl-url-text'), 'https://h.test/' + evil);
  assert.equal(await cardText(page, 'x1', '.dl-error'), '<script>window.__pwned=2</script>fallo & "comillas"');
  assert.match(await cardText(page, 'x1', '.dl-iface'), /<i>if0<\/i>/);
  assert.equal(await cardText(page, 'x1', '.dl-src'), '<u>10.0.0.1</u>');
  assert.equal(await page.getAttribute('.dl[data-id="x1"] .dl-hash', 'data-hash'), '<svg onload="window.__pwned=3">');
  await waitToast(page, '✗ Hash SHA-256 incorrecto en “' + evil + '.bin” — se marcó como error');

  await page.click('.dl[data-id="x2"] button[data-tip="Pausar"]');
  await waitToast(page, '<img src=y onerror="window.__pwned=4">rechazado');
  await rightClick(page, '.dl[data-id="x1"]', 30, 10);
  assert.equal(await text(page, '#ctxMenu .ctx-head'), evil + '.bin');
  await page.keyboard.press('Escape');

  await page.click('#optsToggle');
  assert.equal(await text(page, '#dlIfChips .iface-chip'), '<em>evil0</em>');
  assert.equal(await page.$eval('#netIfSelect option:nth-child(2)', (o) => o.textContent), '<em>evil0</em> · <s>1.1.1.1</s> · <q>m</q>');

  await page.click('#toggleHistoryBtn');
  await page.waitForSelector('.history-item');
  assert.equal(await text(page, '.history-name'), evil);
  assert.equal(await text(page, '.history-meta .badge'), '<x>');
  await page.keyboard.press('Escape');
  await page.click('#toggleCompareBtn');
  await page.fill('#cmpA', '/a');
  await page.fill('#cmpB', '/b');
  await page.click('#cmpRun');
  await page.waitForSelector('.cmp-file-name');
  assert.deepEqual(await page.$$eval('.cmp-file-name', (e) => e.map((x) => x.textContent)), ['A · ' + noSlash, 'B · ' + noSlash]);

  // Nothing injected became an element or ran.
  const injected = await page.evaluate(() => ({
    pwned: window.__pwned,
    tags: document.querySelectorAll('#list img, #list script, #list i, #list u, #list em, #app em, #app s, #app q, #ctxMenu img, #toasts img, #historyList img, #cmpResult img').length,
    svgs: Array.from(document.querySelectorAll('svg')).filter((e) => e.hasAttribute('onload')).length,
  }));
  assert.deepEqual(injected, { pwned: undefined, tags: 0, svgs: 0 });
  await s.close();
});

test('the add form sends the exact start_download record, guards against a second start, and keeps the options', async () => {
  const s = await shell({ replies: { start_download: 'new-id' }, hold: ['start_download'] });
  const { page } = s;
  await page.click('#optsToggle');
  await page.fill('#urlInput', '  https://x.test/a.iso ');
  await page.click('#segPlus'); // 9
  await page.click('#dlConnPlus'); // 1
  await page.click('#dlIfChips [data-iface="eth0"]');
  await page.fill('#destInput', ' /data/isos ');
  await page.fill('#nameInput', 'a.iso');
  await page.fill('#hashInput', ' ABC123 ');
  await page.press('#urlInput', 'Enter');
  // While the start is pending, Enter and the button do nothing more.
  await page.press('#urlInput', 'Enter');
  await page.press('#urlInput', 'Enter');
  assert.equal(await page.$eval('#startBtn', (b) => b.disabled), true);
  assert.equal(await text(page, '#startBtn'), 'Iniciando…');
  let sent = await calls(page, 'start_download');
  assert.equal(sent.length, 1);
  assert.deepEqual(Object.keys(sent[0].args.meta),
    ['url', 'segments', 'connections', 'max_speed_kbps', 'interfaces', 'interface', 'filename', 'dest_dir', 'expected_sha256']);
  assert.deepEqual(sent[0].args, { meta: {
    url: 'https://x.test/a.iso', segments: 9, connections: 1, max_speed_kbps: null, interfaces: ['eth0'], interface: 'eth0',
    filename: 'a.iso', dest_dir: '/data/isos', expected_sha256: 'ABC123',
  } });
  await page.evaluate(() => window.__fake.release('start_download', 'new-id'));
  await waitToast(page, 'Descarga iniciada');
  // The name and the digest were that file's: they go with its address; the options stay (sent below).
  for (const field of ['#urlInput', '#nameInput', '#hashInput']) assert.equal(await page.inputValue(field), '', field);
  assert.equal(await text(page, '#startBtn'), 'Descargar');

  // Two chips, in the order picked: no single interface; a rejected start keeps the address.
  await page.click('#dlIfChips [data-iface="wlan0"]');
  await page.click('#dlIfChips [data-iface="eth0"]'); // off
  await page.click('#dlIfChips [data-iface="eth0"]'); // on again, after wlan0
  await page.fill('#urlInput', 'ftp://x.test/b');
  await page.fill('#nameInput', 'b.bin');
  await page.fill('#dlSpeedInput', '300');
  await page.click('#startBtn');
  sent = await calls(page, 'start_download');
  assert.deepEqual(sent[1].args.meta, {
    url: 'ftp://x.test/b', segments: 9, connections: 1, max_speed_kbps: 300, interfaces: ['wlan0', 'eth0'], interface: null,
    filename: 'b.bin', dest_dir: '/data/isos', expected_sha256: null,
  });
  await page.evaluate(() => window.__fake.release('start_download', 'la URL está vacía', true));
  await waitToast(page, 'No se pudo iniciar: la URL está vacía');
  assert.equal(await page.inputValue('#urlInput'), 'ftp://x.test/b');
  assert.equal(await page.inputValue('#nameInput'), 'b.bin');
  assert.equal(await page.$eval('#startBtn', (b) => b.disabled), false);
  await s.close();
});

test('card buttons and menu entries call their commands with { id }; a refusal re-enables the button', async () => {
  const downloads = [
    info({ id: 'run', state: 'running', created_at: T0 + 6, total: 100, received: 10 }),
    info({ id: 'pau', state: 'paused', created_at: T0 + 5, total: 100, received: 10 }),
    info({ id: 'fail', state: 'failed', created_at: T0 + 4, total: 100, received: 10, error: 'HTTP 500' }),
    info({ id: 'done', state: 'completed', created_at: T0 + 3, total: 100, received: 100, sha256: DIGEST, dest_path: '/dl/done.bin' }),
    info({ id: 'can', state: 'cancelled', created_at: T0 + 2 }),
    info({ id: 'ftp', url: 'FTPS://ftp.test/f', state: 'paused', created_at: T0 + 1, total: 10, received: 1 }),
  ];
  const s = await shell({
    replies: {
      get_state: snapshot(downloads),
      pause_download: { reject: 'la descarga no se puede pausar en este estado' },
      reveal_in_finder: { reject: 'no se pudo abrir la carpeta: No such file or directory' },
    },
    viewport: { width: 1120, height: 1100 },
  });
  const { page } = s;
  await screenshot(page, 'main-shell-all-states');
  const table = [
    ['run', ['Pausar', 'Cancelar']],
    ['pau', ['Reanudar', 'Cambiar interfaces (solo en pausa)', 'Cancelar']],
    ['fail', ['Reanudar', 'Cambiar interfaces (solo en pausa)', 'Cancelar', 'Quitar']],
    ['done', ['Mostrar en carpeta', 'Comparar con otro archivo', 'Quitar']],
    ['can', ['Quitar']],
    ['ftp', ['Reanudar', 'Cancelar']],
  ];
  for (const [id, titles] of table) assert.deepEqual(await actionTitles(page, id), titles, id);
  assert.equal(await cardText(page, 'ftp', '.proto'), 'FTPS');

  const click = (id, title) => page.click(`.dl[data-id="${id}"] .dl-actions button[data-tip="${title}"]`);
  await click('pau', 'Reanudar');
  await click('fail', 'Cancelar');
  await click('can', 'Quitar');
  await until(page, () => window.__fake.calls.filter((c) => c.cmd === 'get_state').length === 2, null, 're-read after removal');
  await click('run', 'Pausar');
  await waitToast(page, 'la descarga no se puede pausar en este estado');
  const waiting = (sel) => page.$eval(sel, (b) => b.getAttribute('aria-disabled') === 'true');
  assert.equal(await waiting('.dl[data-id="run"] button[data-tip="Pausar"]'), false, 'usable again');
  assert.equal(await waiting('.dl[data-id="pau"] button[data-tip="Reanudar"]'), true, 'a command that worked waits for its event');
  await click('done', 'Mostrar en carpeta');
  await waitToast(page, 'no se pudo abrir la carpeta: No such file or directory');

  // The menu always offers "Copiar URL" first, then the card's own actions.
  await rightClick(page, '.dl[data-id="run"]', 40, 12);
  assert.deepEqual(await page.$$eval('#ctxMenu .ctx-item', (e) => e.map((x) => x.textContent)), ['Copiar URL', 'Pausar', 'Cancelar']);
  await page.click('#ctxMenu .ctx-item:nth-of-type(3)');
  assert.equal(await page.$eval('#ctxMenu', (m) => m.hidden), true);

  const sent = (await calls(page)).filter((c) => !['get_state', 'list_interfaces', 'take_auto_resume_notice'].includes(c.cmd));
  assert.deepEqual(sent, [
    { cmd: 'resume_download', args: { id: 'pau' } },
    { cmd: 'cancel_download', args: { id: 'fail' } },
    { cmd: 'remove_download', args: { id: 'can' } },
    { cmd: 'pause_download', args: { id: 'run' } },
    { cmd: 'reveal_in_finder', args: { id: 'done' } },
    { cmd: 'cancel_download', args: { id: 'run' } },
  ]);
  await s.close();
});

test('an event sent while the first state is on its way is applied on top of it', async () => {
  const s = await shell({ hold: ['get_state'] });
  const { page, emit } = s;
  await until(page, () => (window.__fake.held.get_state || []).length === 1, null, 'first state asked');
  const running = info({ id: 'r', state: 'running', created_at: T0, total: 1000, received: 900, speed_bps: 10 });
  // The download finishes while the state, read before that, is on its way: no later event would
  // ever correct a card left running.
  await emit(Object.assign({}, running, { state: 'completed', received: 1000, speed_bps: 0, completed_at: T0 + 5 }));
  await page.evaluate(([snap]) => window.__fake.release('get_state', snap), [snapshot([running])]);
  await until(page, () => (document.querySelector('.dl[data-id="r"]') || {}).dataset?.state === 'completed', null, 'completed card');
  await s.close();
});

test('the state served with the document is drawn at once, and the first load replaces it', async () => {
  const a = info({
    id: 'a', state: 'running', created_at: T0 + 2, total: 10 * MiB, received: MiB, speed_bps: MiB,
    bound_ifaces: ['eth0'], bound_iface: 'eth0', iface_speeds: [{ name: 'eth0', speed_bps: MiB }],
  });
  const b = info({ id: 'b', state: 'paused', created_at: T0 + 1, total: 1000, received: 500 });
  const s = await shell({ hold: ['get_state'], firstState: { state: snapshot([a, b]), interfaces: IFACES } });
  const { page, emit } = s;
  // Drawn, with the interfaces' labels, while the page's own first load is still on its way.
  await until(page, () => document.querySelectorAll('#list .dl').length === 2, null, 'served cards');
  assert.equal(await page.evaluate(() => (window.__fake.held.get_state || []).length), 1);
  assert.equal(await cardText(page, 'a', '.dl-iface'), ' vía eth0 · 192.0.2.10 1.0 MB/s');
  assert.equal(await page.evaluate(() => document.getElementById('first-state')), null);
  // Meanwhile "a" finished (said by an event while the load is on its way), "b" was removed and "c"
  // added (events the page could not hear before it listened): the load brings those.
  await emit(Object.assign({}, a, { state: 'completed', received: 10 * MiB, speed_bps: 0, completed_at: T0 + 5 }));
  const c = info({ id: 'c', state: 'queued', created_at: T0 + 3, total: 0, received: 0 });
  await page.evaluate(([snap]) => window.__fake.release('get_state', snap), [snapshot([c, a])]);
  await until(page, () => Array.from(document.querySelectorAll('#list .dl'), (e) => e.dataset.id + ':' + e.dataset.state).join()
    === 'c:queued,a:completed', null, 'the load and the event on top');
  await s.close();
});

test('the interfaces are asked for with the first state, so its cards come with their labels', async () => {
  const s = await shell({ hold: ['get_state'] });
  const { page } = s;
  // Asked while the state is on its way: were they asked after it, their answer would come a round
  // trip later and update every card again in the frames that first show them.
  await until(page, () => window.__fake.calls.some((c) => c.cmd === 'list_interfaces'), null, 'interfaces asked');
  const bound = info({
    id: 'i', state: 'running', created_at: T0, total: 10 * MiB, received: MiB, speed_bps: MiB,
    bound_ifaces: ['eth0'], bound_iface: 'eth0', iface_speeds: [{ name: 'eth0', speed_bps: MiB }],
  });
  await page.evaluate(([snap]) => window.__fake.release('get_state', snap), [snapshot([bound])]);
  await until(page, () => document.querySelector('.dl[data-id="i"] .dl-iface'), null, 'first card');
  assert.equal(await cardText(page, 'i', '.dl-iface'), ' vía eth0 · 192.0.2.10 1.0 MB/s');
  await s.close();
});

test('events that arrive while the state is being re-read are applied after the snapshot', async () => {
  const running = info({ id: 'r', state: 'running', created_at: T0 + 2, total: 1000, received: 100, speed_bps: 10 });
  const s = await shell({ replies: { get_state: snapshot([running, info({ id: 'c', state: 'cancelled', created_at: T0 })]), clear_finished: 1 } });
  const { page, emit } = s;
  await page.evaluate(() => window.__fake.hold.add('get_state'));
  await page.click('#clearDoneBtn');
  await until(page, () => (window.__fake.held.get_state || []).length === 1, null, 'pending re-read');
  await emit(Object.assign({}, running, { received: 600 }));
  await emit(info({ id: 'n', state: 'queued', created_at: T0 + 3 }));
  // The snapshot was taken before those events.
  await page.evaluate(([snap]) => window.__fake.release('get_state', snap), [snapshot([running])]);
  await waitToast(page, '1 descarga eliminada');
  await until(page, () => document.querySelectorAll('#list .dl').length === 2, null, 'two cards');
  assert.deepEqual(await page.$$eval('#list .dl', (c) => c.map((e) => e.dataset.id)), ['n', 'r']);
  assert.equal(await cardText(page, 'r', '.dl-pct'), '60%');

  // A re-read that fails does not lose them either.
  await page.click('.dl[data-id="r"] button[data-tip="Cancelar"]');
  await s.reply('get_history', [{ id: 'h', url: 'https://x.test/h', filename: 'h', total: null, created_at: T0, completed_at: null, state: 'completed', range_fallback: false }]);
  await page.click('#toggleHistoryBtn');
  await page.waitForSelector('.history-item');
  await s.reply('redownload', 'r2');
  await page.click('.history-redl');
  await until(page, () => (window.__fake.held.get_state || []).length === 1, null, 'second pending re-read');
  await emit(Object.assign({}, running, { state: 'cancelled', speed_bps: 0 }));
  await page.evaluate(() => window.__fake.release('get_state', 'estado no disponible', true));
  await waitToast(page, 'No se pudo volver a descargar: estado no disponible');
  await until(page, () => document.querySelector('.dl[data-id="r"]').dataset.state === 'cancelled', null, 'cancelled card');
  await s.close();
});

test('taskbar progress: one call per change of the whole percentage, removal when nothing is left', async () => {
  const d = info({ id: 'p', state: 'running', created_at: T0, total: 1000, received: 410, speed_bps: 5 });
  const s = await shell({ replies: { get_state: snapshot([d]) } });
  const { page, emit } = s;
  await emit(Object.assign({}, d, { received: 412 }));
  await emit(Object.assign({}, d, { received: 420 }));
  await emit(Object.assign({}, d, { received: 424 }));
  await emit(Object.assign({}, d, { state: 'completed', received: 1000, speed_bps: 0 }));
  await emit(Object.assign({}, d, { state: 'completed', received: 1000, sha256: DIGEST }));
  await until(page, () => window.__fake.progress.length === 3, null, 'three taskbar calls');
  assert.deepEqual(await page.evaluate(() => window.__fake.progress), [['normal', 41], ['normal', 42], ['none', 0]]);
  assert.equal(await page.$eval('#globalProgress', (e) => e.classList.contains('hidden')), true);
  await s.close();
});

test('an address with a password is masked on the cards; copying gives the real one', async () => {
  const url = 'https://alice:s3cr3t@files.test/a.bin';
  const s = await shell({
    replies: {
      get_state: snapshot([info({ id: 'm', url, state: 'paused', total: 10, received: 1 }),
        info({ id: 'f', url: 'ftp://bob:pw:x@ftp.test/x', state: 'paused', created_at: T0 - 1 })],
      { proxy: { enabled: true, scheme: 'http', host: 'proxy.test', port: 3128, username: 'u', password: 'pw' } }),
    },
  });
  const { page } = s;
  assert.equal(await cardText(page, 'm', '.dl-url-text'), 'https://alice:••••@files.test/a.bin');
  assert.equal(await page.getAttribute('.dl[data-id="m"] .dl-url', 'data-tip'), 'https://alice:••••@files.test/a.bin');
  assert.equal(await cardText(page, 'f', '.dl-url-text'), 'FTPftp://bob:••••@ftp.test/x');
  assert.equal(await page.evaluate(() => document.body.innerText.includes('s3cr3t')), false);
  assert.equal(await page.getAttribute('#proxyPass', 'type'), 'password');
  assert.equal(await page.inputValue('#proxyPass'), 'pw');
  assert.equal(await text(page, '#proxyPillText'), 'HTTP · proxy.test:3128');

  await page.hover('.dl[data-id="m"] .dl-url');
  await page.click('.dl[data-id="m"] .url-copy');
  await waitToast(page, 'URL copiada al portapapeles');
  assert.deepEqual((await calls(page, 'clipboard_write_text')).map((c) => c.args), [{ text: url }]);
  await s.close();
});

test('proxy form: an unusable enabled proxy is refused here; the password goes as typed', async () => {
  const s = await shell();
  const { page } = s;
  await page.click('#toggleProxyBtn');
  await page.click('#proxyEnabled + .slider');
  const refused = [['', '8080'], ['proxy.test', '70000'], ['proxy.test', '0'], ['   ', '1080'], ['proxy.test', '']];
  for (const [host, port] of refused) {
    await page.fill('#proxyHost', host);
    await page.fill('#proxyPort', port);
    await page.click('#proxySave');
    await waitToast(page, 'Indica un host y un puerto válido (1-65535) para activar el proxy');
  }
  assert.deepEqual(await calls(page, 'set_proxy'), [], 'nothing sent for an unusable proxy');

  await page.click('#proxyScheme [data-scheme="socks5"]');
  await page.fill('#proxyHost', ' socks.test ');
  await page.fill('#proxyPort', '1080');
  await page.fill('#proxyUser', '  ana ');
  await page.fill('#proxyPass', ' p ss ');
  await page.click('#proxySave');
  await waitToast(page, 'Proxy guardado y activo');
  await page.click('#proxyEnabled + .slider');
  await page.click('#proxySave');
  await waitToast(page, 'Proxy desactivado');
  assert.deepEqual((await calls(page, 'set_proxy')).map((c) => c.args), [
    { config: { enabled: true, scheme: 'socks5', host: 'socks.test', port: 1080, username: 'ana', password: ' p ss ' } },
    { config: null },
  ]);
  assert.equal(await text(page, '#proxyPillText'), 'Sin proxy');

  await s.reply('set_proxy', { reject: 'configuración de proxy inválida' });
  await page.click('#proxySave');
  await waitToast(page, 'configuración de proxy inválida');
  assert.equal(await page.$eval('#proxySave', (b) => b.disabled), false);
  await s.close();
});

test('settings: the saved record, and a saved interface the system no longer lists', async () => {
  const settings = { max_connections: 6, max_speed_kbps: 0, interface: 'tun9', resume_on_start: true, max_auto_resume: 0 };
  const s = await shell({ replies: { get_state: snapshot([], { settings }) } });
  const { page } = s;
  assert.equal(await text(page, '#ifPillText'), 'vía tun9');
  await page.click('#toggleProxyBtn');
  assert.equal(await page.$eval('#netIfSelect', (e) => e.selectedOptions[0].textContent), 'tun9 (no disponible)');
  await page.click('#ifRefreshBtn');
  await until(page, () => window.__fake.calls.filter((c) => c.cmd === 'list_interfaces').length === 2, null, 'reload');
  assert.equal(await page.inputValue('#netIfSelect'), 'tun9');
  await page.fill('#connInput', '40');
  await page.dispatchEvent('#connInput', 'change');
  await page.click('#perfSave');
  await waitToast(page, 'Rendimiento guardado (16 conex., sin límite, vía tun9, reanudar al abrir)');
  await page.selectOption('#netIfSelect', '');
  await page.click('#resumeOnStart + .slider');
  await page.fill('#speedInput', '');
  await page.click('#perfSave');
  await waitToast(page, 'Rendimiento guardado (16 conex., sin límite)');
  assert.deepEqual((await calls(page, 'set_settings')).map((c) => c.args), [
    { settings: { max_connections: 16, max_speed_kbps: 0, interface: 'tun9', resume_on_start: true, max_auto_resume: 0 } },
    { settings: { max_connections: 16, max_speed_kbps: 0, interface: null, resume_on_start: false, max_auto_resume: 0 } },
  ]);
  assert.equal(await page.$eval('#ifPill', (e) => e.classList.contains('hidden')), true);
  await s.close();
});

test('"Ajustes" shows what is in force on every opening, so edits closed without saving are dropped', async () => {
  const proxy = { enabled: true, scheme: 'socks5', host: 'socks.test', port: 1080, username: null, password: null };
  const s = await shell({ replies: { get_state: snapshot([], { proxy }) } });
  const { page } = s;
  const form = () => page.evaluate(() => {
    const v = (id) => document.getElementById(id).value;
    const on = (id) => document.getElementById(id).checked;
    return {
      conn: v('connInput'), speed: v('speedInput'), iface: v('netIfSelect'), resume: on('resumeOnStart'),
      proxy: on('proxyEnabled'), host: v('proxyHost'), scheme: document.querySelector('#proxyScheme .active').dataset.scheme,
    };
  });
  await page.click('#toggleProxyBtn');
  const inForce = { conn: '4', speed: '0', iface: '', resume: false, proxy: true, host: 'socks.test', scheme: 'socks5' };
  assert.deepEqual(await form(), inForce);
  await page.fill('#connInput', '6');
  await page.fill('#speedInput', '300');
  await page.selectOption('#netIfSelect', 'eth0');
  await page.click('#resumeOnStart + .slider');
  await page.click('#proxyEnabled + .slider');
  await page.fill('#proxyHost', 'other.test');
  await page.click('#proxyScheme [data-scheme="http"]');
  await page.click('#closeProxyBtn');
  await page.click('#toggleProxyBtn');
  assert.deepEqual(await form(), inForce, 'closed with the close button');
  await page.fill('#connInput', '6');
  await page.keyboard.press('Escape');
  await page.click('#toggleProxyBtn');
  assert.deepEqual(await form(), inForce, 'closed with Escape');

  // What is saved is what is in force from then on.
  await page.fill('#connInput', '6');
  await page.fill('#speedInput', '300');
  await page.click('#perfSave');
  await waitToast(page, 'Rendimiento guardado (6 conex., 300 KB/s)');
  await page.click('#closeProxyBtn');
  await page.click('#toggleProxyBtn');
  assert.deepEqual(await form(), { ...inForce, conn: '6', speed: '300' });
  await s.close();
});

test('interface editor sends only what is selected now, so a vanished interface can be dropped', async () => {
  const d = info({ id: 'e', state: 'paused', total: 100, received: 10, bound_ifaces: ['gone0', 'eth0'], bound_iface: 'gone0' });
  const s = await shell({ replies: { get_state: snapshot([d]) } });
  const { page } = s;
  const open = () => page.click('.dl[data-id="e"] button[data-tip^="Cambiar interfaces"]');
  await open();
  assert.deepEqual(await page.$$eval('.dl-iface-edit-chips .iface-chip', (c) => c.map((x) => [x.textContent, x.getAttribute('aria-pressed')])),
    [['eth0', 'true'], ['wlan0', 'false']]);
  await page.click('.dl-iface-edit-chips [data-iface="eth0"]');
  await page.click('.iface-edit-save');
  await waitToast(page, 'Usará la interfaz de Ajustes');
  await until(page, () => !document.querySelector('.dl-iface-edit'), null, 'editor closed');

  await s.reply('set_download_interfaces', { reject: 'ninguna de las interfaces solicitadas existe en el sistema' });
  await open();
  await page.click('.dl-iface-edit-chips [data-iface="wlan0"]');
  await page.click('.iface-edit-save');
  await waitToast(page, 'ninguna de las interfaces solicitadas existe en el sistema');
  assert.equal(await page.$eval('.iface-edit-save', (b) => b.disabled), false, 'the editor stays open and usable');
  assert.deepEqual((await calls(page, 'set_download_interfaces')).map((c) => c.args),
    [{ id: 'e', interfaces: [] }, { id: 'e', interfaces: ['eth0', 'wlan0'] }]);
  await page.click('.iface-edit-cancel');
  assert.equal(await page.$('.dl-iface-edit'), null);
  await s.close();
});

test('digest row: local check, an event while typing, and a recalculation', async () => {
  const d = info({ id: 'h', state: 'completed', total: 10, received: 10, sha256: DIGEST, completed_at: T0 - 86400 * 2 });
  const s = await shell({ replies: { get_state: snapshot([d]), rehash_download: { sha256: DIGEST, hash_valid: null, changed: false } } });
  const { page, emit } = s;
  assert.equal(await cardText(page, 'h', '.dl-date'), '12/03/2025 10:00');
  const row = '.dl[data-id="h"] .dl-hash';
  const check = async (typed, key) => {
    await page.click(row + ' .hash-verify');
    await page.fill(row + ' .hash-input', typed);
    await page.press(row + ' .hash-input', key || 'Enter');
  };
  const cases = [
    ['  SHA256: ' + DIGEST.toUpperCase() + '  ', '✓ Coincide', '✓ El hash coincide con el del original'],
    ['sha-256' + DIGEST, '✓ Coincide', '✓ El hash coincide con el del original'],
    [DIGEST.slice(1), '✗ No coincide', '✗ El hash NO coincide con el del original'],
    ['', '✗ No coincide', '✗ El hash NO coincide con el del original'],
  ];
  for (const [typed, verdict, toastText] of cases) {
    await check(typed);
    assert.equal(await text(page, row + ' .hash-result'), verdict, typed);
    await waitToast(page, toastText);
  }
  await check('abc', 'Escape');
  assert.equal(await text(page, row + ' .hash-hint'), 'sin hash esperado · comparar');

  // An event that changes nothing visible keeps the open input and what was typed.
  await page.click(row + ' .hash-hint');
  await page.fill(row + ' .hash-input', 'half-typed');
  await emit(d);
  assert.equal(await page.inputValue(row + ' .hash-input'), 'half-typed');
  await page.press(row + ' .hash-input', 'Escape');

  await page.click(row + ' .hash-recalc');
  await waitToast(page, '✓ El hash es el mismo que el de la descarga');
  assert.equal(await text(page, row + ' .hashing-text'), 'Recalculando SHA-256…');
  await emit(Object.assign({}, d, { expected_sha256: DIGEST, hash_valid: true }));
  assert.equal(await text(page, row + ' .hash-result'), '✓ Hash coincide');

  await s.reply('rehash_download', { reject: 'no se pudo leer el archivo en disco (¿fue movido o eliminado?)' });
  await page.click(row + ' .hash-recalc');
  await waitToast(page, 'no se pudo leer el archivo en disco (¿fue movido o eliminado?)');
  assert.equal(await text(page, row + ' .hash-result'), '✓ Hash coincide', 'stored verdict restored');
  assert.deepEqual((await calls(page, 'rehash_download')).map((c) => c.args), [{ id: 'h' }, { id: 'h' }]);
  await s.close();
});

test('context menu stays inside the window, wraps with the arrow keys and closes on scroll', async () => {
  const s = await shell({
    replies: { get_state: snapshot([info({ id: 'k', state: 'failed', total: 10, received: 1, error: 'x' })]) },
    viewport: { width: 900, height: 600 },
  });
  const { page } = s;
  // A right click at the window's lower-right corner, as if the card reached there.
  await page.$eval('.dl[data-id="k"] .dl-meta', (el) => el.dispatchEvent(new MouseEvent('contextmenu', { clientX: 895, clientY: 595, bubbles: true, cancelable: true })));
  const box = await page.$eval('#ctxMenu', (m) => ({
    right: parseFloat(m.style.left) + m.offsetWidth, bottom: parseFloat(m.style.top) + m.offsetHeight }));
  assert.deepEqual(box, { right: 900 - 8, bottom: 600 - 8 });
  const focused = () => page.evaluate(() => document.activeElement.textContent);
  assert.equal(await focused(), 'Copiar URL');
  await page.keyboard.press('ArrowUp');
  assert.equal(await focused(), 'Quitar');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(), 'Copiar URL');
  await page.keyboard.press('End');
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('danger')), true);
  await page.evaluate(() => document.dispatchEvent(new Event('scroll')));
  assert.equal(await page.$eval('#ctxMenu', (m) => m.hidden && m.childElementCount === 0), true);

  await rightClick(page, '.dl[data-id="k"]', 30, 10);
  await page.keyboard.press('End');
  await page.keyboard.press('Enter');
  await until(page, () => window.__fake.calls.some((c) => c.cmd === 'remove_download'), null, 'remove from the menu');
  assert.deepEqual((await calls(page, 'remove_download')).map((c) => c.args), [{ id: 'k' }]);
  await s.close();
});

test('shell clipboard and dialogs, with the web view as fallback for the clipboard', async () => {
  const s = await shell({
    grantClipboard: true,
    replies: {
      clipboard_read_text: '  https://pasted.test/f.iso \n',
      clipboard_write_text: { reject: 'clipboard.write_text not allowed' },
      dialog_open: { sequence: ['/home/user/Elegida', null, '/home/user/otro.iso'] },
      get_state: snapshot([info({ id: 'c', state: 'completed', total: 1, received: 1, sha256: DIGEST, dest_path: '/dl/c.bin' })]),
    },
  });
  const { page } = s;
  await page.click('#pasteBtn');
  await waitToast(page, 'URL pegada desde el portapapeles');
  assert.equal(await page.inputValue('#urlInput'), 'https://pasted.test/f.iso');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'urlInput');

  await page.click('.dl[data-id="c"] .hash-copy');
  await waitToast(page, 'Hash copiado al portapapeles');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), DIGEST, 'fell back to the web view clipboard');

  await page.click('#optsToggle');
  await page.fill('#destInput', '');
  await page.click('#destPickBtn');
  await waitToast(page, 'Carpeta de destino: /home/user/Elegida');
  assert.equal(await page.inputValue('#destInput'), '/home/user/Elegida');
  await page.click('#destPickBtn'); // cancelled: nothing changes
  await page.click('.dl[data-id="c"] button[data-tip="Comparar con otro archivo"]');
  await page.click('#cmpPickB');
  await until(page, () => document.querySelector('#cmpB').value !== '', null, 'file B chosen');
  assert.equal(await page.inputValue('#cmpA'), '/dl/c.bin');
  assert.equal(await page.inputValue('#cmpB'), '/home/user/otro.iso');
  assert.equal(await page.inputValue('#destInput'), '/home/user/Elegida');
  assert.deepEqual((await calls(page, 'dialog_open')).map((c) => c.args), [
    { options: { directory: true, multiple: false, canCreateDirectories: true, title: 'Elegir carpeta de destino' } },
    { options: { directory: true, multiple: false, canCreateDirectories: true, title: 'Elegir carpeta de destino', defaultPath: '/home/user/Elegida' } },
    { options: { multiple: false, directory: false, title: 'Elegir archivo' } },
  ]);

  await s.reply('dialog_open', { reject: 'dialog.open not allowed' });
  await page.click('#cmpPickA');
  await waitToast(page, 'No se pudo abrir el navegador de archivos: dialog.open not allowed');
  await s.close();
});

test('a failed first load is reported and the page still follows events', async () => {
  const s = await shell({ replies: { get_state: { reject: 'estado no disponible' } } });
  const { page, emit } = s;
  await waitToast(page, 'No se pudo cargar el estado: estado no disponible');
  await emit(info({ id: 'late', state: 'running', total: 10, received: 5, speed_bps: 1 }));
  assert.equal(await cardText(page, 'late', '.dl-pct'), '50%');
  await s.close();
});

test('a long list: a filter hides at once and shows the first screenful at once, the rest just after', async () => {
  const downloads = Array.from({ length: 60 }, (_, i) => info({
    id: 'n' + i, filename: 'f' + i + '.bin', created_at: T0 - i, state: i % 3 === 0 ? 'running' : 'completed', total: 10, received: i % 3 ? 10 : 5,
  }));
  const s = await shell({ replies: { get_state: snapshot(downloads) } });
  const { page } = s;
  const shown = () => page.$$eval('#list .dl:not([hidden])', (c) => c.map((e) => e.dataset.id));
  await until(page, () => document.querySelectorAll('#list .dl:not([hidden])').length === 60, null, 'all drawn');

  await page.click('#chip-active');
  assert.deepEqual(await shown(), downloads.filter((d) => d.state === 'running').map((d) => d.id), 'hidden in the same frame');
  await page.click('#chip-all');
  assert.deepEqual((await shown()).slice(0, 12), downloads.slice(0, 12).map((d) => d.id), 'the first screenful at once');
  // A card waiting to be shown that changes state meanwhile follows the filter of the moment.
  await page.click('#chip-completed');
  await s.emit(Object.assign({}, downloads[59], { state: 'running', received: 6 }));
  await page.clock.runFor(500);
  assert.deepEqual(await shown(), downloads.filter((d) => d.state === 'completed' && d.id !== 'n59').map((d) => d.id));
  await page.click('#chip-all');
  await page.clock.runFor(500);
  assert.deepEqual(await shown(), downloads.map((d) => d.id), 'every card, in order, once the frames after have run');
  await s.close();
});

test('the list behind a dialog turns inert once the dialog is drawn, and never stays so after it closes', async () => {
  const s = await shell({ replies: { get_state: snapshot([info({ state: 'completed', total: 10, received: 10 })]) } });
  const { page } = s;
  await until(page, () => !!document.querySelector('#list .dl:not([hidden])'), null, 'card drawn');
  const inert = () => page.$eval('#list', (l) => l.inert);

  await page.click('#toggleProxyBtn');
  await page.clock.runFor(100);
  assert.equal(await inert(), true, 'inert while the dialog is open');
  await page.keyboard.press('Escape');
  assert.equal(await inert(), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'toggleProxyBtn', 'the focus goes back');

  // Closed before the frame that would have made it inert: nothing is left behind.
  await page.evaluate(() => { document.getElementById('toggleProxyBtn').click(); document.getElementById('closeProxyBtn').click(); });
  await page.clock.runFor(100);
  assert.equal(await inert(), false, 'a dialog closed at once leaves the list usable');
  await s.close();
});
