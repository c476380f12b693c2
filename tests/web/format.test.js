'use strict';
// The page's pure formatting, read outside any browser.

const { test } = require('node:test');
const assert = require('node:assert/strict');

const load = () => import('../../web/format.js');

test('sizes, speeds, times and percentages', async () => {
  const f = await load();
  const cases = [
    [f.fmtBytes, [null], '—'], [f.fmtBytes, [undefined], '—'], [f.fmtBytes, ['12'], '—'], [f.fmtBytes, [NaN], '—'],
    [f.fmtBytes, [0], '0 B'], [f.fmtBytes, [1023], '1023 B'], [f.fmtBytes, [1536], '1.5 KB'],
    [f.fmtBytes, [102400], '100 KB'], [f.fmtBytes, [1048576], '1.0 MB'], [f.fmtBytes, [1024 ** 5], '1024 TB'],
    [f.fmtSpeed, [0], '—'], [f.fmtSpeed, [2048], '2.0 KB/s'],
    [f.fmtSecs, [0.4], '—'], [f.fmtSecs, [45], '45s'], [f.fmtSecs, [59.5], '1m 0s'], [f.fmtSecs, [125], '2m 5s'],
    [f.fmtSecs, [3725], '1h 2m'], [f.fmtSecs, ['x'], '—'],
    [f.fmtEta, [null, 0, 10], '—'], [f.fmtEta, [100, 0, 0], '—'], [f.fmtEta, [100, 150, 10], '0s'],
    [f.fmtEta, [1000, 400, 10], '1m 0s'],
    [f.pct, [0, 5], 0], [f.pct, [null, 5], 0], [f.pct, [100, 150], 100], [f.pct, [1000, 415], 42],
    [f.shortHash, ['a'.repeat(64)], 'aaaaaaaa…aaaaaaaa'], [f.shortHash, ['0123456789abcdef'], '0123456789abcdef'],
    [f.shortHash, [null], ''],
  ];
  for (const [fn, args, want] of cases) assert.equal(fn(...args), want, fn.name + '(' + args.map(String).join(', ') + ')');
});

test('dates are "hoy HH:MM" on the given day, else the full local date', async () => {
  const f = await load();
  const now = new Date(2025, 2, 14, 18, 0);
  assert.equal(f.fmtDate(new Date(2025, 2, 14, 9, 5).getTime() / 1000, now), 'hoy 09:05');
  assert.equal(f.fmtDate(new Date(2025, 2, 13, 23, 59).getTime() / 1000, now), '13/03/2025 23:59');
  assert.equal(f.fmtDate(0, now), '');
  assert.equal(f.fmtDate(null, now), '');
});

test('states, filters and the FTP tag', async () => {
  const f = await load();
  assert.deepEqual(f.stateLabel('paused'), { label: 'Pausada', cls: 'paused' });
  assert.deepEqual(f.stateLabel('weird'), { label: 'weird', cls: 'queued' });
  assert.deepEqual(f.stateLabel('constructor'), { label: 'constructor', cls: 'queued' }, 'no inherited keys');
  const where = (state) => f.FILTER_KEYS.filter((k) => f.matchesFilter({ state }, k));
  assert.deepEqual(where('queued'), ['all', 'active']);
  assert.deepEqual(where('cancelled'), ['all', 'failed']);
  assert.deepEqual(where('completed'), ['all', 'completed']);
  assert.deepEqual(['ftp://h/x', 'FTPS://h/x', 'https://h/ftp://x', null].map(f.protoTag), ['FTP', 'FTPS', '', '']);
});

test('addresses are shown without their password', async () => {
  const f = await load();
  const cases = [
    ['https://alice:s3cr3t@files.test/a.bin', 'https://alice:••••@files.test/a.bin'],
    ['ftp://bob:pw:x@ftp.test/x', 'ftp://bob:••••@ftp.test/x'],
    ['https://files.test/a@b.bin', 'https://files.test/a@b.bin'],
    ['https://files.test/?u=a:b@c', 'https://files.test/?u=a:b@c'],
    ['not an address', 'not an address'],
    ['https://ghp_T0k3n@files.test/a.bin', 'https://••••@files.test/a.bin'],
    ['ftp://anon@ftp.test/x@y', 'ftp://••••@ftp.test/x@y'],
  ];
  for (const [url, shown] of cases) assert.equal(f.maskUrl(url), shown, url);
});

test('form numbers clamp like the steppers', async () => {
  const f = await load();
  const cases = [
    [f.clampSegments, '40', 16], [f.clampSegments, '0', 1], [f.clampSegments, '', 8], [f.clampSegments, '3.9', 3],
    [f.clampDlConnections, '99', 16], [f.clampDlConnections, 'x', 0],
    [f.clampDlSpeed, '-5', 0], [f.clampDlSpeed, '250.9', 250], [f.clampDlSpeed, '12abc', 12],
    [f.clampResumeBatch, '', 3], [f.clampResumeBatch, '-1', 0],
  ];
  for (const [fn, v, want] of cases) assert.equal(fn(v), want, fn.name + '(' + v + ')');
  assert.equal(f.clampConnections('', 6), 6, 'the saved value when the field is empty');
  assert.equal(f.clampConnections('', null), 4);
  assert.equal(f.clampConnections('40', 6), 16);
});

test('a card\'s texts: sizes, interfaces with their speeds, segments', async () => {
  const f = await load();
  assert.deepEqual(f.sizeParts({ received: 1536, total: null }), { bold: '1.5 KB', rest: ' · tamaño desconocido' });
  assert.deepEqual(f.sizeParts({ received: 0, total: 2048 }), { bold: '0 B', rest: ' / 2.0 KB' });
  const ifaces = [{ name: 'eth0', ips: ['fe80::1', '192.0.2.10'] }];
  const running = { state: 'running', bound_ifaces: ['eth0', 'wlan0'], iface_speeds: [{ name: 'eth0', speed_bps: 1024 }], iface_avg_speeds: [] };
  assert.deepEqual(f.ifaceEntries(running, ifaces), [{ label: 'eth0 · 192.0.2.10', speed: '1.0 KB/s' }, { label: 'wlan0', speed: '' }]);
  assert.deepEqual(f.ifaceEntries({ ...running, state: 'paused' }, ifaces).map((e) => e.speed), ['', ''], 'averages when not running');
  assert.deepEqual(f.effectiveIfaces({ bound_ifaces: [], bound_iface: null, interface: 'x' }), ['x']);

  const bars = f.segmentBars({ state: 'running', total: 400, segments: 4, seg_progress: [100, 50, 0] });
  assert.deepEqual(bars.map((b) => b.cls), ['seg done', 'seg active', 'seg', 'seg'], 'always `segments` bars');
  assert.deepEqual(bars.map((b) => b.height), [1, 0.5, 0.04, 0.04]);
  assert.equal(bars[1].title, 'Parte 2: 50 B / 100 B (50%)');
  assert.deepEqual(f.segmentBars({ state: 'paused', total: 400, segments: 2, seg_progress: [1, 0] }).map((b) => b.cls), ['seg partial', 'seg']);
  for (const d of [{ total: null, segments: 4, seg_progress: [1] }, { total: 9, segments: 1, seg_progress: [1] }, { total: 9, segments: 4, seg_progress: [] }]) {
    assert.deepEqual(f.segmentBars(d), [], JSON.stringify(d));
  }
});

test('one tally gives the totals, the chip counts and the global bar', async () => {
  const f = await load();
  const MB = 1024 * 1024;
  const list = [
    { state: 'running', total: 10 * MB, received: 5 * MB, speed_bps: MB },
    { state: 'queued', total: null, received: 0 },
    { state: 'paused', total: 10 * MB, received: 15 * MB },
    { state: 'failed', total: 20 * MB, received: 0 },
    { state: 'cancelled', total: null, received: 0 },
    { state: 'completed', total: 1, received: 1 },
  ];
  const t = f.tally(list);
  assert.deepEqual(t.counts, { all: 6, active: 2, paused: 1, completed: 1, failed: 2 });
  assert.equal(t.running, 1);
  assert.equal(t.done, 1);
  assert.equal(t.terminal, 3);
  assert.equal(t.eta, 5);
  // Active and paused pools together; the failed one weighs in only while nothing is active.
  assert.deepEqual(f.globalProgress(t), {
    pct: 75, sub: '2 descargas activas · 1 pausada · 1 fallida · 15.0 MB de 20.0 MB', anyActive: true, running: true,
  });
  const idle = f.tally(list.filter((d) => d.state !== 'running' && d.state !== 'queued'));
  assert.deepEqual(f.globalProgress(idle), { pct: 33, sub: '2 pausadas/fallidas · 10.0 MB de 30.0 MB', anyActive: false, running: false });
  assert.equal(f.globalProgress(f.tally([{ state: 'completed', total: 5, received: 5 }])), null);
  assert.equal(f.globalProgress(f.tally([{ state: 'paused', total: 0, received: 0 }])).pct, 0);
});

test('records compare by value', async () => {
  const f = await load();
  const a = { id: 'a', seg_progress: [1, 2], iface_speeds: [{ name: 'e', speed_bps: 1 }], total: null };
  assert.equal(f.sameRecord(a, JSON.parse(JSON.stringify(a))), true);
  assert.equal(f.sameRecord(a, { ...a, seg_progress: [1, 3] }), false);
  assert.equal(f.sameRecord(a, { ...a, iface_speeds: [{ name: 'e', speed_bps: 2 }] }), false);
  assert.equal(f.sameRecord(a, { ...a, total: 0 }), false);
  assert.equal(f.sameRecord(a, { ...a, extra: 1 }), false);
});

test('the auto-resume notice names three downloads at most', async () => {
  const f = await load();
  assert.equal(f.autoResumeText(['a.iso']), 'Se reanudó automáticamente: “a.iso”');
  assert.equal(f.autoResumeText(['a', 'b', 'c', 'd', 'e']), 'Se reanudaron 5 descargas automáticamente: “a”, “b”, “c” y 2 más');
});

test('bidirectional controls are shown neutralised, so a name cannot pose as another extension', async () => {
  const f = await load();
  const cases = [
    [f.safeText, 'invoice\u202Egpj.exe', 'invoice\uFFFDgpj.exe'],
    [f.safeText, 'a\u2066b\u2069c\u200Fd\u061C', 'a\uFFFDb\uFFFDc\uFFFDd\uFFFD'],
    [f.safeText, 'שלום.pdf', 'שלום.pdf'],
    [f.safeText, null, ''],
    [f.maskUrl, 'https://h.test/invoice\u202Egpj.exe', 'https://h.test/invoice%E2%80%AEgpj.exe'],
    [f.maskUrl, 'https://u:\u202Ep@h.test/', 'https://u:••••@h.test/'],
    [f.basename, '/x/a\u202Etxt.exe', 'a\uFFFDtxt.exe'],
  ];
  for (const [fn, v, want] of cases) assert.equal(fn(v), want, fn.name + ' ' + JSON.stringify(v));
});

test('nothing shows "undefined" or "null": missing fields and rejections that are not texts', async () => {
  const f = await load();
  const bare = { id: 'x', state: 'running' };
  const texts = [f.segConnText(bare), f.etaText(bare), f.speedText(bare), f.limitsText(bare), f.sizeParts(bare).bold + f.sizeParts(bare).rest,
    f.stateLabel(undefined).label, f.fmtDate(undefined), f.basename(undefined), f.maskUrl(null)];
  for (const t of texts) assert.doesNotMatch(t, /undefined|null|NaN/, t);
  assert.equal(f.segConnText(bare), '— seg. · — conex.');
  const cases = [
    ['no se pudo', 'no se pudo'], [new Error('roto'), 'roto'], [{ message: 'm' }, 'm'],
    [{ code: 'E_PERM', detail: 'x' }, '{"code":"E_PERM","detail":"x"}'], [undefined, 'error desconocido'],
    [null, 'error desconocido'], [42, '42'], [{}, 'error desconocido'],
  ];
  for (const [e, want] of cases) assert.equal(f.errText(e), want, JSON.stringify(e));
});

test('sizes that round alike show their exact byte counts', async () => {
  const f = await load();
  assert.deepEqual(f.compareSizes(12345678, 12345679), ['11.8 MB (12\u202F345\u202F678 B)', '11.8 MB (12\u202F345\u202F679 B)']);
  assert.deepEqual(f.compareSizes(12345678, 12345678), ['11.8 MB', '11.8 MB']);
  assert.deepEqual(f.compareSizes(1024, 4096), ['1.0 KB', '4.0 KB']);
  assert.deepEqual(f.compareSizes(null, 5), ['—', '5 B']);
});

// What a card's strip and size say for each state: a run may fetch the file in fewer parts than the
// record's segments (a small file, a server without ranges), a completed download has every byte,
// and a cancelled one has none (its files were deleted).
test('a card never contradicts its state: strip, size and the "descargado" total', async () => {
  const f = await load();
  const MB = 1024 * 1024;
  const full = Array(8).fill('seg done');
  const cases = [
    ['completed, eight parts', { state: 'completed', total: 8 * MB, received: 8 * MB, segments: 8, seg_progress: Array(8).fill(MB) }, full, '8.0 MB'],
    ['completed small file: five parts for eight segments', { state: 'completed', total: 5 * MB, received: 5 * MB, segments: 8, seg_progress: Array(5).fill(MB) }, full, '5.0 MB'],
    ['completed without ranges: one stream', { state: 'completed', total: 8 * MB, received: 8 * MB, segments: 8, seg_progress: [8 * MB], range_fallback: true }, full, '8.0 MB'],
    ['completed, restored counts short of the total', { state: 'completed', total: 800, received: 800, segments: 8, seg_progress: [100, 0, 0, 0, 0, 0, 0, 0] }, full, '800 B'],
    ['running one stream fills from the left', { state: 'running', total: 800, received: 300, segments: 8, seg_progress: [300] },
      ['seg done', 'seg done', 'seg done', 'seg', 'seg', 'seg', 'seg', 'seg'], '300 B'],
    ['paused, four parts for eight segments', { state: 'paused', total: 800, received: 350, segments: 8, seg_progress: [200, 100, 0, 50] },
      ['seg done', 'seg done', 'seg done', 'seg', 'seg', 'seg', 'seg partial', 'seg'], '350 B'],
    ['failed keeps its parts', { state: 'failed', total: 800, received: 100, segments: 2, seg_progress: [100, 0] }, ['seg partial', 'seg'], '100 B'],
    ['cancelled: nothing on disk', { state: 'cancelled', total: 8 * MB, received: 928 * 1024, segments: 8, seg_progress: [928 * 1024] }, [], '0 B'],
  ];
  for (const [what, d, classes, size] of cases) {
    assert.deepEqual(f.segmentBars(d).map((b) => b.cls), classes, what);
    assert.equal(f.sizeParts(d).bold, size, what);
  }
  const paused = f.segmentBars(cases[5][1]);
  assert.deepEqual(paused.map((b) => b.height), [1, 1, 1, 0.04, 0.04, 0.04, 0.5, 0.04]);
  assert.equal(paused[6].title, 'Parte 7: 50 B / 100 B (50%)');
  assert.equal(f.tally(cases.map((c) => c[1])).bytes, 8 * MB + 5 * MB + 8 * MB + 800 + 300 + 350 + 100, 'a cancelled download adds nothing');
});

test('a long name is cut in the middle: the extension stays whole', async () => {
  const f = await load();
  const cases = [
    ['factura.pdf' + '-'.repeat(30) + '.exe', 'factura.pdf' + '-'.repeat(24), '------.exe'],
    ['informe-trimestral-2024.pdf', 'informe-trimestra', 'l-2024.pdf'],
    ['README-sin-extension-alguna', 'README-sin-extension-', 'alguna'],
    ['a.tar.gz', 'a.tar.gz', ''],
    ['cafe\u0301-con-leche-del-dia.txt', 'cafe\u0301-con-leche-d', 'el-dia.txt'],
    ['מסמך-חשוב-מאוד.pdf', 'מסמך-חשוב-מאוד', '.pdf'],
    ['שלום-עולם.טקסט', 'שלום-עולם.טקסט', ''],
    ['factura\u202Efdp.exe-larga-de-verdad.zip', 'factura\uFFFDfdp.exe-larga-de-', 'verdad.zip'],
  ];
  for (const [name, head, tail] of cases) assert.deepEqual(f.nameParts(name), { head, tail }, name);
});
