// The page's lint rules: the ones that catch faults (undefined names, unused
// variables, unreachable code and the rest of eslint's recommended set) and let/const in place of
// var. scripts/format.sh runs it from the checkout's root; paths here are relative to that root.
import js from '@eslint/js';
import globals from 'globals';

export default [
  { ignores: ['**/node_modules/**', 'build/**', 'build-*/**'] },
  js.configs.recommended,
  {
    rules: {
      'no-var': 'error',
      'prefer-const': ['error', { destructuring: 'all' }],
      'no-unused-vars': ['error', { args: 'after-used', caughtErrors: 'none' }],
    },
  },
  {
    // The page: ES modules, besides the classic scripts the page loads first (brand.js, made by the
    // build, and station-logic.js, whose one global the station cards read).
    files: ['app/ui/**/*.js'],
    languageOptions: {
      ecmaVersion: 'latest',
      sourceType: 'module',
      globals: { ...globals.browser, StationLogic: 'readonly' },
    },
  },
  {
    files: ['app/ui/brand.js', 'app/ui/station-logic.js'],
    languageOptions: { sourceType: 'script' },
  },
];
