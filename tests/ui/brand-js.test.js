// The four brand records and the build step that turns one into the page's brand.js.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const vm = require('node:vm');
const { spawnSync } = require('node:child_process');
const { REPO, UI_DIR } = require('./harness');

const TOOL = path.join(REPO, 'scripts', 'brand-js.py');
const RECORDS = path.join(REPO, 'app', 'ui', 'brands');

const BRANDS = [
  ['quillory', 'Quillory Corvane', 'Corvane', 'com.quillory.corvane', 'downloads/corvane', '#0f766e', '#115e59'],
  ['tavrin', 'Tavrin Lodestry', 'Lodestry', 'com.tavrin.lodestry', 'downloads/tavrin-lodestry', '#5cb531', '#478f24'],
  ['quessel', 'Quessel Corvane', 'Corvane', 'com.quessel.hub', 'downloads/quessel-hub', '#C94335', '#A6352A'],
  ['ombrak', 'Ombrak Corvane', 'Corvane', 'com.ombrak.hub', 'downloads/ombrak-hub', '#5a37e2', '#200bd5'],
];

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brand-js-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function run(record, out) {
  return spawnSync('/usr/bin/python3', [TOOL, record, out], { encoding: 'utf8' });
}

function evaluate(script) {
  const sandbox = { window: {} };
  vm.runInNewContext(script, sandbox);
  return JSON.parse(JSON.stringify(sandbox.window.__HUB_BRAND__));
}

test('the four brand records', () => {
  const hosts = new Set();
  for (const [id, productName, shortName, identifier, channelDir, accent, accentDark] of BRANDS) {
    const r = JSON.parse(fs.readFileSync(path.join(RECORDS, id + '.json'), 'utf8'));
    assert.deepEqual(Object.keys(r), [
      'id',
      'productName',
      'shortName',
      'shortDescription',
      'windowTitle',
      'testLabel',
      'identifier',
      'channelDir',
      'updaterUrl',
      'downloadUrl',
      'accent',
      'accentDark',
    ]);
    assert.deepEqual(
      [r.id, r.productName, r.shortName, r.windowTitle, r.identifier, r.channelDir, r.accent, r.accentDark],
      [id, productName, shortName, productName, identifier, channelDir, accent, accentDark],
    );
    assert.equal(r.testLabel, productName.split(' ')[0] + ' Hub Test');
    const updater = new URL(r.updaterUrl);
    const download = new URL(r.downloadUrl);
    assert.equal(updater.pathname, '/' + channelDir + '/latest.json');
    assert.equal(download.pathname, '/download');
    for (const u of [updater, download]) {
      assert.equal(u.protocol, 'https:');
      assert.match(u.hostname, /\.example$/);
    }
    hosts.add(updater.hostname);
  }
  // Every brand updates from the maker's one download host.
  assert.equal(hosts.size, 1);
});

test('brand.js carries the fields the page reads', async (t) => {
  const dir = tempDir(t);
  for (const [id, productName, shortName, , , accent, accentDark] of BRANDS) {
    const out = path.join(dir, id, 'brand.js');
    const result = run(path.join(RECORDS, id + '.json'), out);
    assert.equal(result.status, 0, result.stderr);
    assert.deepEqual(evaluate(fs.readFileSync(out, 'utf8')), {
      id,
      name: productName,
      short: shortName,
      accent,
      accentDark,
      downloadUrl: `https://${id}.example/download`,
    });
  }
});

test('the build staged the brand.js of its brand', () => {
  const staged = evaluate(fs.readFileSync(path.join(UI_DIR, 'brand.js'), 'utf8'));
  const record = JSON.parse(fs.readFileSync(path.join(RECORDS, staged.id + '.json'), 'utf8'));
  assert.equal(staged.name, record.productName);
});

test('a record the page cannot use is refused and writes nothing', async (t) => {
  const dir = tempDir(t);
  const good = JSON.parse(fs.readFileSync(path.join(RECORDS, 'quillory.json'), 'utf8'));
  const cases = [
    ['accent without #', { ...good, accent: '0f766e' }],
    ['short accent', { ...good, accentDark: '#115e5' }],
    ['capital id', { ...good, id: 'Quillory' }],
    ['missing short name', (({ shortName, ...rest }) => rest)(good)],
    ['empty product name', { ...good, productName: '' }],
    ['number as name', { ...good, productName: 7 }],
  ];
  for (const [label, record] of cases) {
    const file = path.join(dir, 'record.json');
    fs.writeFileSync(file, JSON.stringify(record));
    const out = path.join(dir, 'out', 'brand.js');
    const result = run(file, out);
    assert.equal(result.status, 1, label);
    assert.match(result.stderr, /^brand-js: brand record: /, label);
    assert.equal(fs.existsSync(out), false, label);
  }
  const result = run(path.join(dir, 'nothing.json'), path.join(dir, 'x.js'));
  assert.equal(result.status, 1);
});

test('text that could end the script stays inside its string', async (t) => {
  const dir = tempDir(t);
  const good = JSON.parse(fs.readFileSync(path.join(RECORDS, 'quillory.json'), 'utf8'));
  const file = path.join(dir, 'record.json');
  const name = 'A"; window.__ran = 1; //\u2028</script>';
  fs.writeFileSync(file, JSON.stringify({ ...good, productName: name }));
  const out = path.join(dir, 'brand.js');
  assert.equal(run(file, out).status, 0);
  const script = fs.readFileSync(out, 'utf8');
  assert.match(script, /^[\x00-\x7f]*$/);
  const sandbox = { window: {} };
  vm.runInNewContext(script, sandbox);
  assert.equal(sandbox.window.__HUB_BRAND__.name, name);
  assert.equal(sandbox.window.__ran, undefined);
});
