// How the page reaches the program: the bridge wait, both invoke functions and events.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { useBrowser, openPage, ok, fail } = require('./harness');

const browser = useBrowser();

// Starts calls in the page and records how each ends, with the page's time.
async function startCalls(page, names) {
  await page.evaluate((cmds) => {
    window.__outcomes = window.__outcomes || [];
    for (const cmd of cmds) {
      hubCall(cmd).then(
        (value) => window.__outcomes.push({ cmd, value, at: Date.now() }),
        (error) => window.__outcomes.push({ cmd, error, at: Date.now() }),
      );
    }
  }, names);
}

const outcomes = (page) => page.evaluate(() => window.__outcomes || []);

test('without a bridge every call fails after 5 s, and later calls at once', async (t) => {
  const hub = await openPage(browser(), { bridge: 'none', clock: true });
  t.after(() => hub.close());
  const { page } = hub;
  const missing = await page.evaluate(() => t('sys.bridgeMissing'));
  const start = await page.evaluate(() => Date.now());
  await startCalls(page, ['cmd_a', 'cmd_b']);

  await page.clock.runFor(4900);
  assert.deepEqual(await outcomes(page), []);
  await page.clock.runFor(200);
  const first = await outcomes(page);
  assert.deepEqual(
    first.map((o) => [o.cmd, o.error]),
    [
      ['cmd_a', missing],
      ['cmd_b', missing],
    ],
  );
  for (const o of first) assert.ok(o.at - start >= 5000 && o.at - start <= 5100, String(o.at - start));

  // The failure is kept: a later call fails without waiting again.
  const later = await page.evaluate(() =>
    hubCall('cmd_c').then(
      () => 'resolved',
      (e) => e,
    ),
  );
  assert.equal(later, missing);

  // The start-up gate took the failure as a normal start and the refresh drew it.
  assert.equal(await hub.text('#pairingCode'), '加载失败');
  assert.equal(await page.getAttribute('#pairingCode', 'title'), missing);
});

test('a bridge that appears at 300 ms is used', async (t) => {
  const hub = await openPage(browser(), { appearAfterMs: 300, clock: true });
  t.after(() => hub.close());
  await hub.page.clock.runFor(250);
  assert.deepEqual(await hub.commands(), []);
  await hub.page.clock.runFor(100);
  await hub.waitForCall('cmd_mark_app_ready');
  assert.equal(await hub.text('#pairingCode'), '234 567');
});

test('the public invoke function gets the command and its arguments', async (t) => {
  const hub = await openPage(browser(), { replies: { cmd_echo: ok({ a: [1, 'x'] }), cmd_bad: fail('打印机不在线') } });
  t.after(() => hub.close());
  await hub.waitForCall('cmd_mark_app_ready');
  const result = await hub.page.evaluate(async () => {
    const value = await hubCall('cmd_echo', { deviceId: 'usb:1', entry: { data_bits: 8 } });
    const error = await hubCall('cmd_bad').then(
      () => null,
      (e) => e,
    );
    const unknown = await hubCall('cmd_nope').then(
      () => null,
      (e) => e,
    );
    return { value, error, unknown };
  });
  assert.deepEqual(result, { value: { a: [1, 'x'] }, error: '打印机不在线', unknown: 'command cmd_nope not found' });
  const calls = await hub.calls();
  assert.deepEqual(calls.find((c) => c.cmd === 'cmd_echo').args, { deviceId: 'usb:1', entry: { data_bits: 8 } });
  // Commands without arguments receive an empty object.
  assert.deepEqual(calls.find((c) => c.cmd === 'cmd_get_startup_mode').args, {});
});

test('an internal-only bridge works for a JSON answer and an error text', async (t) => {
  const hub = await openPage(browser(), {
    bridge: 'internal',
    replies: { cmd_json: ok({ n: 3, s: 'é"' }), cmd_err: fail('读取日志失败') },
  });
  t.after(() => hub.close());
  await hub.waitForCall('cmd_mark_app_ready');
  assert.equal(await hub.text('#pairingCode'), '234 567');
  assert.equal(await hub.text('#versionLine'), 'v0.2.33');
  const result = await hub.page.evaluate(async () => ({
    value: await hubCall('cmd_json', { x: 1 }),
    error: await hubCall('cmd_err').then(
      () => null,
      (e) => e,
    ),
  }));
  assert.deepEqual(result, { value: { n: 3, s: 'é"' }, error: '读取日志失败' });
  assert.deepEqual((await hub.calls()).find((c) => c.cmd === 'cmd_json').args, { x: 1 });
});

test('events reach their handlers; a throwing handler does not stop the others', async (t) => {
  const hub = await openPage(browser());
  t.after(() => hub.close());
  await hub.waitForCall('cmd_mark_app_ready');
  // The update card subscribes after a normal start.
  await hub.waitFor(() => window.__bridgeStandIn.listenerCount('update-progress') === 1);
  await hub.page.evaluate(() => {
    window.__seen = [];
    hubListen('update-progress', () => {
      throw new Error('handler failed');
    });
    hubListen('update-progress', (payload) => window.__seen.push(payload));
  });
  await hub.waitFor(() => window.__bridgeStandIn.listenerCount('update-progress') === 3);
  await hub.emit('update-progress', { pct: 40 });
  await hub.emit('update-progress', null);
  assert.deepEqual(await hub.page.evaluate(() => window.__seen), [{ pct: 40 }, {}]);
  assert.deepEqual(hub.pageErrors, []);
});

test('without an event facility, subscribing does nothing', async (t) => {
  const hub = await openPage(browser(), { bridge: 'internal' });
  t.after(() => hub.close());
  await hub.waitForCall('cmd_mark_app_ready');
  await hub.page.evaluate(() => hubListen('scale-preview', () => {}));
  assert.equal(await hub.page.locator('.toast').count(), 0);
  assert.deepEqual(hub.pageErrors, []);
});
