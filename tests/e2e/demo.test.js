'use strict';
// The page in a plain browser: no shell bridge, so it runs against its built-in simulated backend.

const { test } = require('node:test');
const { assert, usePageHost, until, toasts, waitToast, rightClick, screenshot } = require('./harness');

const openPage = usePageHost();

const cardIds = (page) => page.$$eval('#list .dl:not([hidden])', (els) => els.map((e) => e.dataset.id));
const text = (page, sel) => page.$eval(sel, (e) => e.textContent);

test('seeded downloads render newest first, each with what its state shows', async () => {
  const s = await openPage({ viewport: { width: 1120, height: 1400 } });
  const { page } = s;
  assert.deepEqual(await cardIds(page), ['demo-1', 'demo-2', 'demo-3', 'demo-4', 'demo-5']);
  const card = (id, sel) => page.$eval(`.dl[data-id="${id}"] ${sel}`, (e) => e.textContent);
  assert.equal(await card('demo-1', '.badge'), 'Descargando');
  assert.equal(await page.$$eval('.dl[data-id="demo-1"] .dl-segs .seg', (s) => s.length), 8);
  assert.match(await card('demo-1', '.dl-iface'), /vía en0 · 192\.168\.1\.45 1\.1 MB\/s · en1 · 10\.0\.0\.8 1\.1 MB\/s/);
  assert.equal(await card('demo-1', '.dl-src'), '192.168.1.45, 10.0.0.8');
  assert.equal(await card('demo-2', '.dl-flag'), '1 flujo · servidor sin rangos');
  assert.equal(await card('demo-3', '.hash-result'), '✓ Hash coincide');
  assert.equal(await card('demo-4', '.dl-error'), 'el servidor respondió con HTTP 403');
  assert.equal(await card('demo-5', '.proto'), 'FTP');
  // The one paused seed is announced as resumed at start.
  assert.deepEqual(await toasts(page), [{ text: 'Se reanudó automáticamente: “gpu-driver-550.54-linux.run”', kind: 'toast ok clickable' }]);
  assert.equal(await text(page, '#gpSub'), '1 descarga activa · 1 pausada · 1 fallida · 1.3 GB de 5.8 GB');
  assert.deepEqual(await page.$$eval('#filterChips .chip', (els) => els.map((e) => e.textContent)),
    ['Todas5', 'Activas1', 'Pausadas1', 'Completadas2', 'Errores1']);
  await screenshot(page, 'main-demo');
  await s.close();
});

test('running downloads advance on the clock without re-creating their card', async () => {
  const s = await openPage();
  const { page } = s;
  await page.$eval('.dl[data-id="demo-1"]', (e) => { e.__marker = true; });
  const eta = () => text(page, '.dl[data-id="demo-1"] .dl-meta > span:nth-child(3)');
  const seg0 = () => page.getAttribute('.dl[data-id="demo-1"] .seg:first-child', 'data-tip');
  assert.equal(await eta(), 'ETA 31m 15s');
  const seg0Before = await seg0();
  // Each 900 ms tick adds 2,400,000 × 0.8 / 4 bytes to the least advanced part (the first one here).
  await page.clock.runFor(900 * 5);
  assert.equal(await eta(), 'ETA 31m 14s');
  assert.notEqual(await seg0(), seg0Before);
  assert.equal(await text(page, '#statEta'), '31m 14s');
  assert.equal(await page.$eval('.dl[data-id="demo-1"]', (e) => e.__marker), true, 'same card element');
  assert.equal(await text(page, '.dl[data-id="demo-1"] .dl-pct'), '20%');
  await s.close();
});

test('a started download runs to completion, then its digest is checked against the expected one', async () => {
  const s = await openPage();
  const { page } = s;
  await page.click('#optsToggle');
  await page.fill('#dlSpeedInput', '40000');
  await page.fill('#hashInput', 'deadbeef');
  await page.fill('#urlInput', 'https://mirror.example.test/tools/');
  await page.click('#startBtn');
  await waitToast(page, 'Descarga iniciada');
  assert.equal(await page.inputValue('#urlInput'), '');
  assert.equal(await page.inputValue('#hashInput'), '', 'the digest goes with its address');
  assert.equal(await page.inputValue('#dlSpeedInput'), '40000', 'the options keep their values');
  // Newest first: the new card is on top, named after the address (which ends in "/").
  const [top] = await cardIds(page);
  assert.equal(await text(page, `.dl[data-id="${top}"] .dl-name`), 'download.bin');
  assert.equal(await text(page, `.dl[data-id="${top}"] .dl-limit`), 'máx 40000 KB/s');
  // 40,000 KB/s gives 8,000,000 bytes per tick: step tick by tick until the card says completed.
  let state = '';
  for (let i = 0; i < 60 && state !== 'completed'; i++) {
    await page.clock.runFor(900);
    state = await page.$eval(`.dl[data-id="${top}"]`, (e) => e.dataset.state);
  }
  assert.equal(state, 'completed');
  assert.equal(await text(page, `.dl[data-id="${top}"] .hashing-text`), 'Validando hash SHA-256…');
  await page.clock.runFor(1500);
  await until(page, (id) => document.querySelector(`.dl[data-id="${id}"] .hash-result`), top, 'digest verdict');
  assert.equal(await text(page, `.dl[data-id="${top}"] .hash-result`), '✗ Hash NO coincide');
  await waitToast(page, '✗ Hash SHA-256 incorrecto en “download.bin” — se marcó como error');
  await s.close();
});

test('filters pick the right cards and survive a reload through local storage', async () => {
  const s = await openPage();
  const { page } = s;
  const cases = [
    ['failed', ['demo-4']],
    ['completed', ['demo-3', 'demo-5']],
    ['paused', ['demo-2']],
    ['active', ['demo-1']],
  ];
  for (const [key, ids] of cases) {
    await page.click('#chip-' + key);
    assert.deepEqual(await cardIds(page), ids, key);
    assert.equal(await page.evaluate(() => localStorage.getItem('qdm_filter')), key);
  }
  await page.click('#chip-failed');
  await page.reload();
  await page.waitForSelector('#filterChips .chip');
  assert.deepEqual(await cardIds(page), ['demo-4']);
  assert.equal(await page.$eval('#chip-failed', (e) => e.classList.contains('active')), true);
  // Removing the only failed download leaves the filter with nothing to show.
  await page.click('.dl[data-id="demo-4"] button[data-tip="Quitar"]');
  await until(page, () => !document.querySelector('#emptyFilter').classList.contains('hidden'), null, 'empty filter note');
  assert.equal(await page.$eval('#empty', (e) => e.classList.contains('hidden')), true);
  await s.close();

  const bad = await openPage({ storage: { qdm_filter: 'bogus' } });
  assert.equal(await bad.page.$eval('#chip-all', (e) => e.classList.contains('active')), true);
  assert.equal((await cardIds(bad.page)).length, 5);
  await bad.close();
});

test('the auto-resume notice takes the user to the active downloads', async () => {
  const s = await openPage();
  const { page } = s;
  await page.click('.toast.clickable');
  assert.deepEqual(await cardIds(page), ['demo-1']);
  assert.equal(await page.evaluate(() => localStorage.getItem('qdm_filter')), 'active');
  assert.equal(await page.$eval('#chip-active', (e) => e.classList.contains('pulse')), true);
  await page.clock.runFor(1000);
  assert.equal(await page.$eval('#chip-active', (e) => e.classList.contains('pulse')), false);
  await s.close();
});

test('add form: steppers clamp, an empty address is refused, options reach the new card', async () => {
  const s = await openPage();
  const { page } = s;
  await page.click('#optsToggle');
  assert.equal(await page.getAttribute('#optsToggle', 'aria-expanded'), 'true');
  const typed = [
    ['#segInput', '40', '16'], ['#segInput', '0', '1'], ['#dlConnInput', '99', '16'], ['#dlConnInput', '', '0'],
    ['#dlSpeedInput', '-5', '0'], ['#dlSpeedInput', '250.9', '250'],
  ];
  for (const [sel, value, want] of typed) {
    await page.fill(sel, value);
    await page.dispatchEvent(sel, 'change');
    assert.equal(await page.inputValue(sel), want, `${sel} typed ${value}`);
  }
  // An empty field with no change pending (typing would first clamp it on blur).
  await page.$eval('#segInput', (e) => { e.value = ''; });
  await page.click('#segMinus');
  assert.equal(await page.inputValue('#segInput'), '8', 'minus on an empty field');
  await page.click('#segPlus');
  assert.equal(await page.inputValue('#segInput'), '9');

  await page.click('#startBtn');
  await waitToast(page, 'Escribe una URL primero');
  assert.equal((await cardIds(page)).length, 5, 'nothing was started');

  await page.click('#dlIfChips [data-iface="en1"]');
  await page.fill('#nameInput', '  informe.pdf  ');
  await page.fill('#urlInput', 'docs.example.test/informe');
  await page.press('#urlInput', 'Enter');
  await waitToast(page, 'Descarga iniciada');
  const [top] = await cardIds(page);
  assert.equal(await text(page, `.dl[data-id="${top}"] .dl-name`), 'informe.pdf');
  assert.equal(await text(page, `.dl[data-id="${top}"] .dl-meta`).then((t) => /9 seg\./.test(t)), true);
  assert.match(await text(page, `.dl[data-id="${top}"] .dl-iface`), /vía en1 · 10\.0\.0\.8/);
  assert.match(await text(page, `.dl[data-id="${top}"] .dl-limit`), /máx 250 KB\/s/);
  await screenshot(page, 'add-form-open');
  await s.close();
});

test('pause all, then resume all, counting the downloads each reached', async () => {
  const s = await openPage();
  const { page } = s;
  await page.click('#gpToggleBtn');
  await waitToast(page, 'Pausadas 1 descarga');
  await until(page, () => document.querySelector('#gpToggleBtn').classList.contains('resume'), null, 'resume button');
  assert.equal(await page.getAttribute('#gpToggleBtn', 'data-tip'), 'Reanudar todas las descargas');
  assert.equal(await text(page, '#gpSub'), '3 pausadas/fallidas · 1.3 GB de 5.9 GB');
  await page.click('#gpToggleBtn');
  await waitToast(page, 'Reanudadas 3 descargas');
  await until(page, () => document.querySelectorAll('#list .dl.running').length === 3, null, 'three running cards');
  assert.equal(await page.$eval('.dl[data-id="demo-4"] .dl-error', () => true).catch(() => false), false,
    'a resumed download no longer shows the last run\'s error');
  await s.close();
});

test('settings panel saves performance and proxy, and shows them in the pills', async () => {
  const s = await openPage();
  const { page } = s;
  await page.click('#toggleProxyBtn');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'proxyEnabled');
  assert.equal(await page.$eval('#backdrop', (e) => e.classList.contains('hidden')), false);
  // The demo starts with resume on start switched on.
  assert.equal(await page.$eval('#resumeBatch', (e) => e.classList.contains('hidden')), false);
  await page.click('#connPlus');
  await page.fill('#speedInput', '500');
  await page.selectOption('#netIfSelect', 'en0');
  await page.click('#resumeMinus');
  await page.click('#perfSave');
  await waitToast(page, 'Rendimiento guardado (5 conex., 500 KB/s, vía en0, reanudar al abrir (máx 2 a la vez))');
  assert.equal(await text(page, '#ifPillText'), 'vía en0');

  await page.click('#resumeOnStart + .slider');
  assert.equal(await page.$eval('#resumeBatch', (e) => e.classList.contains('hidden')), true);

  await page.click('#proxyEnabled + .slider');
  await page.click('#proxyScheme [data-scheme="socks5"]');
  await page.fill('#proxyHost', '127.0.0.1');
  await page.fill('#proxyPort', '1080');
  await page.click('#proxySave');
  await waitToast(page, 'Proxy guardado y activo');
  assert.equal(await text(page, '#proxyPillText'), 'SOCKS5 · 127.0.0.1:1080');
  await screenshot(page, 'panel-settings');
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#proxyPanel', (e) => e.classList.contains('hidden')), true);
  assert.equal(await page.$eval('#backdrop', (e) => e.classList.contains('hidden')), true);
  await s.close();
});

test('history panel lists, removes and re-downloads entries', async () => {
  const s = await openPage();
  const { page } = s;
  await page.click('#toggleHistoryBtn');
  await page.waitForSelector('#historyList .history-item');
  const ids = await page.$$eval('#historyList .history-item', (els) => els.map((e) => e.dataset.id));
  assert.deepEqual(ids, ['demo-1', 'demo-2', 'demo-3', 'demo-4', 'demo-5', 'demo-hist-2', 'demo-hist-1']);
  assert.match(await text(page, '.history-item[data-id="demo-hist-1"] .history-meta'), /^858 MB · \d\d\/03\/2025 \d\d:\d\d Completada 1 flujo$/);
  await screenshot(page, 'panel-history');

  await page.click('.history-item[data-id="demo-hist-1"] .history-remove');
  await waitToast(page, 'Eliminada del historial');
  assert.equal(await page.$('.history-item[data-id="demo-hist-1"]'), null);
  assert.equal(await page.$eval('#historyPanel', (e) => e.classList.contains('hidden')), false, 'the panel stays open');

  // Through the row's own menu, which must not close the panel it belongs to.
  await rightClick(page, '.history-item[data-id="demo-hist-2"]');
  assert.equal(await text(page, '#ctxMenu .ctx-head'), 'rescue-live-2.1-amd64.iso');
  await page.click('#ctxMenu .ctx-item.danger');
  await waitToast(page, 'Eliminada del historial');
  assert.equal(await page.$eval('#historyPanel', (e) => e.classList.contains('hidden')), false);

  await page.click('#closeHistoryBtn');
  await page.click('#toggleHistoryBtn');
  await page.waitForSelector('#historyList .history-item');
  assert.deepEqual(await page.$$eval('#historyList .history-item', (els) => els.map((e) => e.dataset.id)),
    ['demo-1', 'demo-2', 'demo-3', 'demo-4', 'demo-5'], 'removed extra entries stay away');

  await page.click('.history-item[data-id="demo-3"] .history-redl');
  await waitToast(page, 'Descarga reiniciada desde el historial');
  assert.equal(await page.$eval('#historyPanel', (e) => e.classList.contains('hidden')), true);
  const [top] = await cardIds(page);
  assert.equal(await text(page, `.dl[data-id="${top}"] .dl-name`), 'router-ax3000-manual.pdf');
  await s.close();
});

test('compare panel: same path, different paths, and starting from a completed card', async () => {
  const s = await openPage();
  const { page } = s;
  await page.click('#toggleCompareBtn');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'cmpA');
  await page.fill('#cmpA', '/tmp/a.iso');
  await page.click('#cmpRun');
  await waitToast(page, 'Selecciona los dos archivos primero');

  await page.fill('#cmpB', '  /tmp/a.iso ');
  await page.click('#cmpRun');
  await until(page, () => !document.querySelector('#cmpResult').classList.contains('hidden'), null, 'compare result');
  assert.equal(await text(page, '.cmp-verdict'), '✓ Los archivos son idénticos');

  await page.fill('#cmpB', '/tmp/b.iso');
  await page.click('#cmpRun');
  await until(page, () => document.querySelector('.cmp-verdict.bad'), null, 'different verdict');
  assert.equal(await text(page, '.cmp-verdict'), '✗ Los archivos son distintos');
  assert.deepEqual(await page.$$eval('.cmp-file-name', (e) => e.map((x) => x.textContent)), ['A · a.iso', 'B · b.iso']);
  assert.deepEqual(await page.$$eval('.cmp-file-meta', (e) => e.map((x) => x.textContent)), ['11.8 MB (12\u202F345\u202F678 B)', '11.8 MB (12\u202F345\u202F679 B)']);
  await screenshot(page, 'panel-compare');
  await page.keyboard.press('Escape');

  await page.click('.dl[data-id="demo-3"] button[data-tip="Comparar con otro archivo"]');
  assert.equal(await page.inputValue('#cmpA'), '/home/demo/Descargas/router-ax3000-manual.pdf');
  assert.equal(await page.inputValue('#cmpB'), '');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'cmpB');
  assert.equal(await page.$eval('#cmpResult', (e) => e.classList.contains('hidden')), true, 'the old result is hidden');
  // The button is usable again for a second comparison.
  assert.equal(await page.getAttribute('.dl[data-id="demo-3"] button[data-tip="Comparar con otro archivo"]', 'aria-disabled'), null);
  await s.close();
});

test('card menus, the interface editor and "Limpiar" in the demo', async () => {
  const s = await openPage();
  const { page } = s;
  await rightClick(page, '.dl[data-id="demo-2"]', 20, 20);
  assert.deepEqual(await page.$$eval('#ctxMenu .ctx-item', (e) => e.map((x) => x.textContent)), ['Copiar URL', 'Reanudar', 'Cancelar']);
  await screenshot(page, 'context-menu');
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#ctxMenu', (e) => e.hidden), true);

  // Paused card: move it to two interfaces; FTP cards have no editor.
  assert.equal(await page.$('.dl[data-id="demo-5"] button[data-tip^="Cambiar interfaces"]'), null);
  await page.click('.dl[data-id="demo-2"] button[data-tip^="Cambiar interfaces"]');
  await page.click('.dl[data-id="demo-2"] .dl-iface-edit-chips [data-iface="utun3"]');
  await page.click('.dl[data-id="demo-2"] .dl-iface-edit-chips [data-iface="en0"]');
  await screenshot(page, 'interface-editor');
  await page.click('.dl[data-id="demo-2"] .iface-edit-save');
  await waitToast(page, 'Interfaces actualizadas: utun3, en0');
  await until(page, () => !document.querySelector('.dl[data-id="demo-2"] .dl-iface-edit'), null, 'editor closed');
  assert.match(await text(page, '.dl[data-id="demo-2"] .dl-iface'), /vía utun3 · 10\.8\.0\.2 · en0 · 192\.168\.1\.45/);

  await page.click('.dl[data-id="demo-2"] button[data-tip="Cancelar"]');
  await until(page, () => document.querySelector('.dl[data-id="demo-2"]').dataset.state === 'cancelled', null, 'cancelled');
  await page.click('#clearDoneBtn');
  await waitToast(page, '4 descargas eliminadas');
  assert.deepEqual(await cardIds(page), ['demo-1']);
  await s.close();
});

test('narrow window and screenshots of the main screen', async () => {
  const s = await openPage({ viewport: { width: 820, height: 1300 } });
  const { page } = s;
  const startBox = await page.$eval('#startBtn', (e) => e.getBoundingClientRect().width);
  const rowBox = await page.$eval('.url-row', (e) => e.getBoundingClientRect().width);
  assert.ok(Math.abs(startBox - rowBox) < 2, 'the start button takes the whole row');
  assert.equal(await page.$eval('.stats-bar', (e) => getComputedStyle(e).gridTemplateColumns.split(' ').length), 2);
  await screenshot(page, 'main-narrow');
  await s.close();
});
