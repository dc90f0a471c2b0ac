// The page's lint: the rules of eslint.config.mjs on small files, and scripts/format.sh, which runs
// them as part of the format check, failing on a faulty page file and fixing what it safely can.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { ESLint } = require('eslint');
const { REPO } = require('./harness');

const CONFIG = path.join(REPO, 'tests', 'ui', 'eslint.config.mjs');

// The rules a text breaks when it stands at `file` of the checkout (a parse error by its message).
async function findings(text, file) {
  const eslint = new ESLint({ cwd: REPO, overrideConfigFile: CONFIG });
  const [result] = await eslint.lintText(text, { filePath: path.join(REPO, file) });
  return result.messages.map((m) => m.ruleId || m.message).sort();
}

test('the page lint reports the faults it is there for, in modules and in the classic scripts', async () => {
  const module = 'app/ui/cards/probe.js';
  const script = 'app/ui/station-logic.js';
  const cases = [
    ['an undefined name', module, 'export function f() {\n  return missingName + 1;\n}\n', ['no-undef']],
    [
      'an unused variable',
      module,
      'export function f(a) {\n  const unused = a * 2;\n  return a;\n}\n',
      ['no-unused-vars'],
    ],
    ['an unused import', module, "import { t } from '../i18n.js';\nexport const x = 1;\n", ['no-unused-vars']],
    ['var', module, 'export function f(a) {\n  var b = a;\n  b += 1;\n  return b;\n}\n', ['no-var']],
    [
      'let that is never assigned again',
      module,
      'export function f(a) {\n  let b = a;\n  return b;\n}\n',
      ['prefer-const'],
    ],
    [
      'a value overwritten before it is read',
      module,
      'export function f(a) {\n  let b = 0;\n  b = a;\n  return b;\n}\n',
      ['no-useless-assignment'],
    ],
    ['code after a return', module, 'export function f() {\n  return 1;\n  f();\n}\n', ['no-unreachable']],
    ['writing the station logic global from a module', module, 'StationLogic = null;\n', ['no-global-assign']],
    ['var at the top of a classic script', script, 'var shared = 1;\nwindow.shared = shared;\n', ['no-var']],
    [
      'an import in a classic script',
      script,
      "import { t } from './i18n.js';\n",
      ["Parsing error: 'import' and 'export' may appear only with 'sourceType: module'"],
    ],
  ];
  for (const [name, file, text, expected] of cases) assert.deepEqual(await findings(text, file), expected, name);
});

test('the page lint lets through what the page rightly does', async () => {
  const cases = [
    [
      'a module with imports, browser globals, the station logic global and a changing let',
      'app/ui/cards/probe.js',
      "import { t } from '../i18n.js';\n" +
        'export function draw(rows) {\n' +
        '  let shown = 0;\n' +
        '  for (const row of rows) {\n' +
        '    document.body.append(t(row));\n' +
        '    shown += 1;\n' +
        '  }\n' +
        '  window.setTimeout(() => StationLogic.pageInfo(shown, 1, 20), 0);\n' +
        '  return shown;\n' +
        '}\n',
    ],
    [
      'unused leading parameters and catch bindings',
      'app/ui/cards/probe.js',
      'export function onClick(ev, act) {\n  try {\n    return act();\n  } catch (e) {\n    return null;\n  }\n}\n',
    ],
    ['a classic script that sets its global', 'app/ui/station-logic.js', "'use strict';\nglobalThis.Probe = 1;\n"],
  ];
  for (const [name, file, text] of cases) assert.deepEqual(await findings(text, file), [], name);
});

// A checkout of the format check alone (its script, the lint and prettier configs, the installed
// packages) with page files of the test's own.
function formatTree(t, files) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-lint-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  for (const linked of [
    'scripts/format.sh',
    '.prettierrc.json',
    'tests/ui/eslint.config.mjs',
    'tests/ui/node_modules',
  ]) {
    fs.mkdirSync(path.dirname(path.join(root, linked)), { recursive: true });
    fs.symlinkSync(path.join(REPO, linked), path.join(root, linked));
  }
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), text);
  }
  const run = (...args) => spawnSync(path.join(root, 'scripts', 'format.sh'), args, { cwd: root, encoding: 'utf8' });
  return { root, run };
}

// The rule names of eslint's report, one a finding line.
function reportedRules(stderr) {
  return stderr
    .split('\n')
    .map((line) => /^\s+\d+:\d+\s+error\s.*\s(\S+)$/.exec(line))
    .filter(Boolean)
    .map((m) => m[1])
    .sort();
}

test('the format check fails on a faulty page file, passes a clean one, and fixes var', (t) => {
  const faulty = 'app/ui/cards/faulty.js';
  const clean = 'app/ui/cards/clean.js';
  const { root, run } = formatTree(t, {
    [faulty]:
      'export function total(rows) {\n' +
      '  var sum = 0;\n' +
      '  const unused = rows.length;\n' +
      '  for (const row of rows) sum += row.weight;\n' +
      '  return sum + missingOffset;\n' +
      '}\n',
    [clean]:
      'export function total(rows) {\n  let sum = 0;\n  for (const row of rows) sum += row.weight;\n  return sum;\n}\n',
  });

  let done = run('--check', faulty);
  assert.equal(done.status, 1, done.stderr);
  assert.deepEqual(reportedRules(done.stderr), ['no-undef', 'no-unused-vars', 'no-var']);
  assert.doesNotMatch(done.stderr, /not formatted/);

  done = run('--check', clean);
  assert.equal(done.status, 0, done.stderr);
  assert.deepEqual(reportedRules(done.stderr), []);

  // Formatting applies the safe fix (a var that changes becomes let) and leaves the real faults.
  done = run(faulty);
  assert.equal(done.status, 0, done.stderr);
  assert.match(fs.readFileSync(path.join(root, faulty), 'utf8'), /^ {2}let sum = 0;$/m);
  done = run('--check', faulty);
  assert.equal(done.status, 1, done.stderr);
  assert.deepEqual(reportedRules(done.stderr), ['no-undef', 'no-unused-vars']);
});
