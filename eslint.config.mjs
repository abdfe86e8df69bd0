// Lint rules for the page (frontend/) as its code is written. src/*.js are parts of one
// strict-mode browser script (gui/tools/page_script.hpp) and use each other's top-level names,
// so undefined names are looked for in the joined script, which tests/page/lint.test.mjs lints
// as "frontend/main.js"; every other rule also holds for each file alone, as an editor lints it.
import js from '@eslint/js';

// The browser's names the page uses; a name the page starts to use is added here.
const browser = Object.fromEntries([
  'window', 'document', 'console', 'crypto', 'setTimeout', 'clearTimeout', 'setInterval',
  'clearInterval', 'ResizeObserver',
].map((name) => [name, 'readonly']));

export default [
  {
    files: ['frontend/**/*.js'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'script', globals: browser },
    rules: {
      ...js.configs.recommended.rules,
      // A top-level name may be used by another file only; a caught error may go unread.
      'no-unused-vars': ['error', { vars: 'local', caughtErrors: 'none' }],
      eqeqeq: 'error',
      'no-var': 'error',
      'prefer-const': 'error',
      // The C++ code's 100 columns (.clang-format), comments included. A URL or a regular
      // expression cannot be broken without changing it; a long string or template literal can,
      // by joining its parts.
      'max-len': ['error', {
        code: 100, tabWidth: 2, ignoreUrls: true, ignoreRegExpLiterals: true,
      }],
    },
  },
  {
    files: ['frontend/src/*.js'],
    rules: { 'no-undef': 'off' },
  },
];
