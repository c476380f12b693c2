'use strict';
// The page without a mouse: the main flows walked with the keyboard alone, and what assistive
// technology is told about every control.

const { test } = require('node:test');
const {
  assert, usePageHost, listening, until, waitToast, calls, info, snapshot,
} = require('./harness');

const openPage = usePageHost();

const T0 = 1741942800;
const running = info({ id: 'a', filename: 'informe.pdf', url: 'https://docs.test/informe.pdf', state: 'running', created_at: T0 + 2, total: 100, received: 40, speed_bps: 5 });
const paused = info({ id: 'b', filename: 'b.iso', url: 'https://docs.test/b.iso', state: 'paused', created_at: T0 + 1, total: 100, received: 10 });

// What has the focus, as a short description: an id, or the accessible label, or the text.
const focused = (page) => page.evaluate(() => {
  const e = document.activeElement;
  if (!e || e === document.body) return 'body';
  return e.id || e.getAttribute('aria-label') || e.textContent.trim();
});

// Presses Tab (or Shift+Tab) until `want` has the focus; fails after a bounded number of presses.
async function tabTo(page, want, shift) {
  const seen = [];
  for (let i = 0; i < 60; i++) {
    const now = await focused(page);
    if (now === want) return seen;
    seen.push(now);
    await page.keyboard.press(shift ? 'Shift+Tab' : 'Tab');
  }
  throw new Error('no focus on ' + want + ' after: ' + seen.join(' | '));
}

test('keyboard only: add, pause, resume, cancel and remove, settings and history', async () => {
  const s = await openPage({
    bridge: {
      replies: {
        get_state: snapshot([running, paused]), list_interfaces: [], take_auto_resume_notice: [], start_download: 'n1',
        get_history: [{ id: 'h', url: 'https://docs.test/h.zip', filename: 'h.zip', total: 5, created_at: T0, completed_at: T0, state: 'completed', range_fallback: false }],
      },
    },
  });
  const { page } = s;
  const { emit } = await listening(s);

  // Add: the collapsed options are not in the way.
  const path = await tabTo(page, 'urlInput');
  await page.keyboard.type('https://docs.test/nuevo.iso');
  await page.keyboard.press('Enter');
  await waitToast(page, 'Descarga iniciada');
  assert.equal((await calls(page, 'start_download'))[0].args.meta.url, 'https://docs.test/nuevo.iso');
  const afterOptions = await tabTo(page, 'gpToggleBtn');
  assert.deepEqual(afterOptions, ['urlInput', 'pasteBtn', 'startBtn', 'optsToggle'], 'nothing hidden in "Opciones" takes the focus');
  assert.ok(!path.includes('segInput'));

  // Pause, resume, cancel and remove one card: the focus stays on the card after each.
  await tabTo(page, 'Pausar informe.pdf');
  await page.keyboard.press('Enter');
  await until(page, () => window.__fake.calls.some((c) => c.cmd === 'pause_download'), null, 'pause sent');
  await emit({ ...running, state: 'paused', speed_bps: 0 });
  assert.equal(await focused(page), 'Reanudar informe.pdf');
  await page.keyboard.press('Enter');
  await until(page, () => window.__fake.calls.some((c) => c.cmd === 'resume_download'), null, 'resume sent');
  await emit(running);
  assert.equal(await focused(page), 'Pausar informe.pdf');
  await page.keyboard.press('Tab');
  assert.equal(await focused(page), 'Cancelar informe.pdf');
  await page.keyboard.press('Enter');
  await until(page, () => window.__fake.calls.some((c) => c.cmd === 'cancel_download'), null, 'cancel sent');
  await emit({ ...running, state: 'cancelled', speed_bps: 0 });
  assert.equal(await focused(page), 'Quitar informe.pdf');
  await page.evaluate(([snap]) => { window.__fake.replies.get_state = snap; }, [snapshot([paused])]);
  await page.keyboard.press('Enter');
  await until(page, () => !document.querySelector('.dl[data-id="a"]'), null, 'card removed');
  assert.equal(await focused(page), 'Reanudar b.iso', 'on the next card, not on the body');
  assert.deepEqual((await calls(page)).filter((c) => c.args && c.args.id).map((c) => c.cmd + ' ' + c.args.id),
    ['pause_download a', 'resume_download a', 'cancel_download a', 'remove_download a']);

  // Settings: the dialog takes the focus, keeps it, and gives it back on Escape.
  await tabTo(page, 'toggleProxyBtn', true);
  await page.keyboard.press('Enter');
  assert.equal(await focused(page), 'proxyEnabled');
  for (let i = 0; i < 30; i++) {
    await page.keyboard.press(i % 7 === 6 ? 'Shift+Tab' : 'Tab');
    assert.equal(await page.evaluate(() => document.querySelector('#proxyPanel').contains(document.activeElement)), true,
      'the focus left the dialog at press ' + i);
  }
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#proxyPanel', (e) => e.classList.contains('hidden')), true);
  assert.equal(await focused(page), 'toggleProxyBtn');

  // History: opened from the keyboard it takes the focus too.
  await tabTo(page, 'toggleHistoryBtn', true);
  await page.keyboard.press('Enter');
  await page.waitForSelector('.history-item');
  assert.equal(await page.evaluate(() => document.querySelector('#historyPanel').contains(document.activeElement)), true);
  await page.keyboard.press('Escape');
  assert.equal(await focused(page), 'toggleHistoryBtn');

  // The filter chips are one tab stop; the arrows choose.
  await tabTo(page, 'chip-all');
  await page.keyboard.press('ArrowRight');
  assert.equal(await focused(page), 'chip-active');
  assert.equal(await page.getAttribute('#chip-active', 'aria-selected'), 'true');
  await page.keyboard.press('Home');
  assert.equal(await focused(page), 'chip-all');

  // The card's menu from the keyboard, and back to where it was opened.
  await tabTo(page, 'Reanudar b.iso');
  await page.keyboard.press('Shift+F10');
  await until(page, () => !document.querySelector('#ctxMenu').hidden, null, 'menu open');
  assert.equal(await focused(page), 'Copiar URL');
  await page.keyboard.press('Escape');
  assert.equal(await focused(page), 'Reanudar b.iso');
  await s.close();
});

const CONTROLS = new Set(['button', 'checkbox', 'switch', 'textbox', 'spinbutton', 'combobox', 'tab', 'menuitem',
  'link', 'slider', 'listbox', 'radio', 'progressbar', 'searchbox']);

// Every control in the accessibility tree as Chromium builds it, with its role and name.
async function controls(page) {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  await cdp.detach();
  return nodes.filter((n) => !n.ignored && n.role && CONTROLS.has(n.role.value))
    .map((n) => ({ role: n.role.value, name: n.name ? String(n.name.value).trim() : '' }));
}

test('every control has a name, in every state of the cards and in every dialog', async () => {
  const s = await openPage({ viewport: { width: 1120, height: 1600 } });
  const { page } = s;
  const unnamed = [];
  const seen = new Set();
  const check = async (where) => {
    for (const c of await controls(page)) {
      seen.add(c.role);
      if (!c.name) unnamed.push(where + ': ' + c.role);
    }
  };
  await page.click('#optsToggle');
  await page.click('.dl[data-id="demo-3"] .hash-verify');
  await check('main');
  for (const toggle of ['#toggleProxyBtn', '#toggleCompareBtn', '#toggleHistoryBtn']) {
    await page.click(toggle);
    if (toggle === '#toggleHistoryBtn') await page.waitForSelector('.history-item');
    await check(toggle);
    await page.keyboard.press('Escape');
  }
  await page.click('.dl[data-id="demo-1"] .dl-name', { button: 'right' });
  await check('menu');
  assert.deepEqual(unnamed, []);
  for (const role of ['button', 'switch', 'textbox', 'spinbutton', 'combobox', 'tab', 'menuitem', 'progressbar']) {
    assert.ok(seen.has(role), 'the check reached a ' + role);
  }
  const names = await controls(page);
  assert.ok(names.some((c) => c.role === 'button' && c.name === 'Pausar quilvo-os-24.04-desktop-amd64.iso'));
  assert.ok(names.some((c) => c.role === 'progressbar' && c.name === 'Progreso de router-ax3000-manual.pdf'));
  assert.equal(await page.getAttribute('#toasts', 'role'), 'status', 'toasts are announced');
  await s.close();
});
