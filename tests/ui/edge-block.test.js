// The edge computer block: this PC's figures, its 5 s poll (one call at a time, paused while
// hidden or yielded), the failure line, and the recording lines that follow the camera card.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { useBrowser, openPage, ok, fail, hold, NORMAL_MODE } = require('./harness');
const { GIB, HOST, lumetraState, allAnswered, openCard, callsOf } = require('./camera-fixtures');

const browser = useBrowser();

function figures(page) {
  return page.evaluate(() =>
    ['edgeOs', 'edgeCpu', 'edgeMem', 'edgeDisk', 'edgeRetention', 'edgeSum'].map(
      (id) => document.getElementById(id).textContent,
    ),
  );
}

test('figures, missing ones and the summary', async (t) => {
  const cases = [
    // The machine's name is the identity card's head: the block does not say it again.
    [HOST, ['Linux 6.1.0', '13%', '12.00 GB / 16.00 GB'], '· Linux 6.1.0'],
    [
      { ...HOST, cpu_percent: 0.4, mem_used_bytes: 1536, mem_total_bytes: 1023 },
      ['Linux 6.1.0', '0%', '1.5 kB / 1,023 B'],
      '· Linux 6.1.0',
    ],
    [
      { hostname: '', os: 'Linux', os_version: '', cpu_percent: null, mem_used_bytes: null, mem_total_bytes: null },
      ['Linux', '—', '—'],
      '· Linux',
    ],
    [{}, ['—', '—', '—'], ''],
  ];
  for (const [host, shown, summary] of cases) {
    const hub = await openCard(browser(), lumetraState(), { host });
    try {
      const got = await figures(hub.page);
      assert.deepEqual(got.slice(0, 3), shown, JSON.stringify(host));
      assert.equal(got[5], summary);
      await hub.page.click('#edgeBlock .block-toggle');
      assert.ok(!(await hub.page.locator('#edgeBlock').innerText()).includes('desk-3'));
      assert.equal(await hub.page.evaluate(() => document.getElementById('edgeUnavailable').hidden), true);
    } finally {
      await hub.close();
    }
  }
});

test('the recording lines: disk use with the folder, and the retention kept', async (t) => {
  const state = lumetraState({
    device: '/dev/video1',
    status: { diskUsedBytes: 3 * GIB, diskCapBytes: 50 * GIB },
    storage: { ringHours: 168 },
  });
  const hub = await openCard(browser(), state);
  t.after(() => hub.close());
  const { page } = hub;
  const [, , , disk, retention] = await figures(page);
  assert.equal(disk, '3.00 GB / 50.00 GB · /home/desk/.config/QuilloryHub/lumetra');
  assert.equal(retention, '7 天');
  await page.click('#camerasBlock .block-add');
  // A choice in the form is not kept until it is saved.
  await page.selectOption('#lmRetention', '720');
  assert.equal(await hub.text('#edgeRetention'), '7 天');

  // Without storage figures the folder is left out.
  const noStorage = await openCard(
    browser(),
    lumetraState({ device: '/dev/video1', storage: null, status: { diskUsedBytes: 0, diskCapBytes: 1024 } }),
  );
  t.after(() => noStorage.close());
  assert.equal(await noStorage.text('#edgeDisk'), '0 B / 1.0 kB');
  // Without a camera, or before any state, nothing is recorded: no quota and no retention.
  for (const noCameraState of [lumetraState({ storage: { ringHours: 168 } }), undefined]) {
    const noCamera = await openCard(browser(), noCameraState);
    t.after(() => noCamera.close());
    await noCamera.page.click('#edgeBlock .block-toggle');
    const lines = await noCamera.page.locator('#edgeBlock').innerText();
    for (const id of ['#edgeDisk', '#edgeDiskLabel', '#edgeRetention', '#edgeRetentionLabel'])
      assert.equal(await noCamera.page.isVisible(id), false, id);
    assert.ok(!lines.includes('7 天') && !lines.includes('GB · '), lines);
    assert.equal(await noCamera.page.isVisible('#edgeBlock'), true);
  }
});

test('the poll: every 5 s, one call at a time, none while hidden', async (t) => {
  const hub = await openCard(browser(), lumetraState(), { clock: true });
  t.after(() => hub.close());
  const { page } = hub;
  const count = async () => (await callsOf(hub, 'cmd_get_host_info')).length;
  assert.equal(await count(), 1);
  await page.clock.runFor(5000);
  await hub.waitForCall('cmd_get_host_info', 2);

  // A reply held for 12 s: the rounds in between are skipped.
  await hub.reply('cmd_get_host_info', hold());
  await page.clock.runFor(5000);
  await hub.waitForCall('cmd_get_host_info', 3);
  await page.clock.runFor(12000);
  assert.equal(await count(), 3);
  await hub.release('cmd_get_host_info', ok({ ...HOST, os_version: '6.1.1' }));
  await hub.waitFor(() => document.getElementById('edgeOs').textContent === 'Linux 6.1.1');
  await hub.reply('cmd_get_host_info', ok(HOST));
  await page.clock.runFor(5000);
  await hub.waitForCall('cmd_get_host_info', 4);
  await hub.waitFor(allAnswered);

  // Hidden: no calls; the camera poll goes on.
  const cameraLoads = (await callsOf(hub, 'cmd_get_lumetra_state')).length;
  await page.evaluate(() => Object.defineProperty(document, 'hidden', { configurable: true, get: () => true }));
  await page.clock.runFor(20000);
  assert.equal(await count(), 4);
  assert.ok((await callsOf(hub, 'cmd_get_lumetra_state')).length >= cameraLoads + 4);
  await page.evaluate(() => Object.defineProperty(document, 'hidden', { configurable: true, get: () => false }));
  await page.clock.runFor(5000);
  await hub.waitForCall('cmd_get_host_info', 5);
});

test('a yielded page reads the host and the camera once at boot, then never again', async (t) => {
  const hub = await openPage(browser(), {
    clock: true,
    replies: {
      cmd_get_startup_mode: ok({ ...NORMAL_MODE, mode: 'yielded', class: 'family' }),
      cmd_get_lumetra_state: ok(lumetraState()),
      cmd_get_host_info: ok(HOST),
    },
  });
  t.after(() => hub.close());
  await hub.waitFor(() => !document.getElementById('yieldView').hidden);
  await hub.page.clock.runFor(60000);
  assert.equal((await callsOf(hub, 'cmd_get_host_info')).length, 1);
  assert.equal((await callsOf(hub, 'cmd_get_lumetra_state')).length, 1);
});

test('a failure keeps the last figures and says they cannot be read', async (t) => {
  const hub = await openCard(browser(), lumetraState(), { clock: true });
  t.after(() => hub.close());
  const { page } = hub;
  const before = await figures(page);
  for (const [scripted, calls] of [
    [fail('读取失败'), 2],
    [ok(null), 3],
  ]) {
    await hub.reply('cmd_get_host_info', scripted);
    await page.clock.runFor(5000);
    await hub.waitForCall('cmd_get_host_info', calls);
    await hub.waitFor(() => !document.getElementById('edgeUnavailable').hidden);
    assert.deepEqual(await figures(page), before);
  }
  await page.click('#edgeBlock .block-toggle');
  assert.equal(await hub.text('#edgeUnavailable'), '暂时读不到这台电脑的信息');
  assert.equal(await page.locator('.toast').count(), 0);
  await hub.reply('cmd_get_host_info', ok({ ...HOST, cpu_percent: 50 }));
  await page.clock.runFor(5000);
  await hub.waitFor(() => document.getElementById('edgeUnavailable').hidden);
  assert.equal(await hub.text('#edgeCpu'), '50%');
});
