'use strict';
// The icons of index.html's controls are in the markup itself, so the page's first frame has them:
// filled in by the script they came one frame late. Each is drawn exactly as the icon set draws it.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const HTML = fs.readFileSync(path.resolve(__dirname, '..', '..', 'web', 'index.html'), 'utf8');

// The element with this id, from its start tag to the first closing tag of its kind (none of these
// nests another of its own kind).
function element(id) {
  const start = HTML.search(new RegExp('<[a-z]+ [^>]*\\bid="' + id + '"'));
  assert.ok(start >= 0, 'no element #' + id);
  const tag = HTML.slice(start + 1).match(/^[a-z]+/)[0];
  const end = HTML.indexOf('</' + tag + '>', start);
  return HTML.slice(start, end);
}

const CONTROLS = [
  ['toggleHistoryBtn', 'history', 'icon'], ['toggleCompareBtn', 'compare', 'icon'], ['toggleProxyBtn', 'settings', 'icon'],
  ['closeProxyBtn', 'x', null], ['closeHistoryBtn', 'x', null], ['closeCompareBtn', 'x', null],
  ['ifRefreshBtn', 'refresh', null], ['cmpPickA', 'folder', null], ['cmpPickB', 'folder', null],
  ['cmpRun', 'compare', 'icon'], ['pasteBtn', 'paste', null], ['startBtn', 'download', 'icon'],
  ['optsToggle', 'chevron', 'chev'], ['destPickBtn', 'folder', null], ['gpToggleBtn', 'pause', null],
  ['clearDoneBtn', 'trash', 'icon'],
];

test('every control of the markup holds its icon inline, drawn as the icon set draws it', async () => {
  const { iconMarkup } = await import('../../web/icons.js');
  for (const [id, name, cls] of CONTROLS) {
    const svgs = element(id).match(/<svg\b[^>]*>.*?<\/svg>/gs) || [];
    assert.equal(svgs.length, 1, '#' + id + ' holds one inline icon');
    const start = svgs[0].match(/^<svg\b[^>]*>/)[0];
    assert.equal((start.match(/\bdata-icon="([^"]*)"/) || [])[1], name, '#' + id);
    assert.equal((start.match(/\bclass="([^"]*)"/) || [])[1] || null, cls, '#' + id + ' class');
    assert.equal(svgs[0].replace(/ (class|data-icon)="[^"]*"/g, ''), iconMarkup(name), '#' + id + ' drawn as the set draws ' + name);
  }
  assert.deepEqual(HTML.match(/<(?!svg\b)[a-z]+\b[^>]*\bdata-icon=/g), null, 'no placeholder left for the script to fill');
});
