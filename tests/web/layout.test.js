'use strict';
// The page's files as the shell serves them: every module imported by a relative path to a file of
// web/, every script reachable from the entry module, and the set of files the one listed in the design
// notes.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const WEB = path.join(ROOT, 'web');

function importsOf(file) {
  const text = fs.readFileSync(path.join(WEB, file), 'utf8');
  const found = [];
  for (const re of [/^\s*import\s[^'"]*['"]([^'"]+)['"]/gm, /^\s*export\s[^'"]*\sfrom\s+['"]([^'"]+)['"]/gm, /\bimport\(\s*['"]([^'"]+)['"]\s*\)/g]) {
    for (const m of text.matchAll(re)) found.push(m[1]);
  }
  return found;
}

test('modules import each other by relative paths only, and all are reached from main.js', () => {
  const scripts = fs.readdirSync(WEB).filter((f) => f.endsWith('.js'));
  const seen = new Set();
  const queue = ['main.js'];
  while (queue.length) {
    const file = queue.shift();
    if (seen.has(file)) continue;
    seen.add(file);
    for (const imported of importsOf(file)) {
      assert.match(imported, /^\.\/[a-z0-9-]+\.js$/, file + ' imports ' + imported + ': only ./name.js, so that the shell can serve it');
      const target = imported.slice(2);
      assert.ok(scripts.includes(target), file + ' imports a missing ' + target);
      queue.push(target);
    }
  }
  assert.deepEqual(scripts.filter((f) => !seen.has(f)), [], 'scripts no module imports');
  const html = fs.readFileSync(path.join(WEB, 'index.html'), 'utf8');
  assert.deepEqual(Array.from(html.matchAll(/<script\b[^>]*>/g), (m) => m[0]), ['<script type="module" src="main.js">']);
});

test('the files of web/ are the ones the design notes list', () => {
  const notes = fs.readFileSync(path.join(ROOT, 'docs', 'ARCHITECTURE.md'), 'utf8');
  const start = notes.indexOf('### Files of web/');
  assert.ok(start >= 0, 'docs/ARCHITECTURE.md has a "Files of web/" table');
  const section = notes.slice(start, notes.indexOf('\n### ', start + 1) >>> 0);
  const listed = Array.from(section.matchAll(/^\| `([^`]+)` \|/gm), (m) => m[1]).sort();
  assert.deepEqual(fs.readdirSync(WEB).sort(), listed);
});
