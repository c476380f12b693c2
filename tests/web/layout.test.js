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

const STATIC_IMPORT = [/^\s*import\s[^'"]*['"]([^'"]+)['"]/gm, /^\s*export\s[^'"]*\sfrom\s+['"]([^'"]+)['"]/gm];
const DYNAMIC_IMPORT = /\bimport\(\s*['"]([^'"]+)['"]\s*\)/g;

// The paths a module imports; with `staticOnly`, those the browser fetches before the module runs.
function importsOf(file, staticOnly) {
  const text = fs.readFileSync(path.join(WEB, file), 'utf8');
  const found = [];
  for (const re of staticOnly ? STATIC_IMPORT : [...STATIC_IMPORT, DYNAMIC_IMPORT]) {
    for (const m of text.matchAll(re)) found.push(m[1]);
  }
  return found;
}

// Every module reached from `entry`, the entry first.
function moduleGraph(entry, staticOnly) {
  const seen = new Set();
  const queue = [entry];
  while (queue.length) {
    const file = queue.shift();
    if (seen.has(file)) continue;
    seen.add(file);
    queue.push(...importsOf(file, staticOnly).map((imported) => imported.replace(/^\.\//, '')));
  }
  return seen;
}

test('modules import each other by relative paths only, and all are reached from main.js', () => {
  const scripts = fs.readdirSync(WEB).filter((f) => f.endsWith('.js'));
  for (const file of scripts) {
    for (const imported of importsOf(file, false)) {
      assert.match(imported, /^\.\/[a-z0-9-]+\.js$/, file + ' imports ' + imported + ': only ./name.js, so that the shell can serve it');
      assert.ok(scripts.includes(imported.slice(2)), file + ' imports a missing ' + imported);
    }
  }
  const seen = moduleGraph('main.js', false);
  assert.deepEqual(scripts.filter((f) => !seen.has(f)), [], 'scripts no module imports');
  const html = fs.readFileSync(path.join(WEB, 'index.html'), 'utf8');
  assert.deepEqual(Array.from(html.matchAll(/<script\b[^>]*>/g), (m) => m[0]), ['<script type="module" src="main.js">']);
});

// Without the list the web process learns of each import only after the module that names it has
// arrived and been parsed, a chain of round trips behind the first layout.
test('index.html preloads exactly the modules main.js needs before it runs', () => {
  const html = fs.readFileSync(path.join(WEB, 'index.html'), 'utf8');
  const links = Array.from(html.matchAll(/<link\b[^>]*\brel="modulepreload"[^>]*>/g), (m) => m[0]);
  const preloaded = links.map((link) => (link.match(/\bhref="\.\/([^"]+)"/) || [])[1]);
  assert.ok(preloaded.every(Boolean), 'every preload names ./file.js: ' + links.join(' '));
  assert.equal(new Set(preloaded).size, preloaded.length, 'a module preloaded twice');
  assert.deepEqual(preloaded.slice().sort(), Array.from(moduleGraph('main.js', true)).sort());
  assert.ok(html.indexOf('rel="modulepreload"') < html.indexOf('<body'), 'the list is read before the body');
});

test('the files of web/ are the ones the design notes list', () => {
  const notes = fs.readFileSync(path.join(ROOT, 'docs', 'ARCHITECTURE.md'), 'utf8');
  const start = notes.indexOf('### Files of web/');
  assert.ok(start >= 0, 'docs/ARCHITECTURE.md has a "Files of web/" table');
  const section = notes.slice(start, notes.indexOf('\n### ', start + 1) >>> 0);
  const listed = Array.from(section.matchAll(/^\| `([^`]+)` \|/gm), (m) => m[1]).sort();
  assert.deepEqual(fs.readdirSync(WEB).sort(), listed);
});
