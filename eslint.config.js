'use strict';
// ESLint over the page and the Node scripts that test and measure it: the recommended rules as they
// are. ctest runs it as the test "lint.eslint" (docs/ARCHITECTURE.md, "Builds and the test run").

const js = require('@eslint/js');
const globals = require('globals');

module.exports = [
  { ignores: ['build*/', 'node_modules/'] },
  js.configs.recommended,
  {
    // The page: ES modules in WebKit (its pure modules also load under Node, through import only).
    files: ['web/**/*.js'],
    languageOptions: { sourceType: 'module', globals: globals.browser },
  },
  {
    files: ['eslint.config.js', 'tests/**/*.js', 'bench/**/*.js'],
    languageOptions: { sourceType: 'commonjs', globals: globals.node },
  },
  {
    // Scripts that drive Chromium: the functions they hand to page.evaluate run in the page.
    files: ['tests/e2e/**/*.js', 'bench/page_bench.js'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
];
