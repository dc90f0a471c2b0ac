// The camera card and the edge block against the replies the program really gives (recorded by the
// station_replies program over a fixture before these tests run): the keys the page reads are
// there, the page tests' own states use the same keys, and the page draws the recorded replies.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { REPO, useBrowser } = require('./harness');
const { lumetraState, usbCamera, HOST, openCard, cameraRows } = require('./camera-fixtures');

const browser = useBrowser();
const REPLIES_DIR = process.env.CORVANE_STATION_REPLIES || path.join(REPO, 'build', 'tests', 'ui-replies');
const recorded = JSON.parse(fs.readFileSync(path.join(REPLIES_DIR, 'camera-replies.json'), 'utf8'));
const state = recorded.cmd_get_lumetra_state;
const host = recorded.cmd_get_host_info;

// What the page reads of each record.
const READ = {
  state: [
    'enabled',
    'sourceType',
    'device',
    'cameraLinked',
    'hasRtspSecret',
    'width',
    'height',
    'fps',
    'captureAuto',
    'deviceModes',
    'status',
    'storage',
    'discoveredDevices',
    'cloudCamera',
  ],
  status: [
    'state',
    'recording',
    'cameraAccess',
    'reasonCode',
    'lastSegmentAt',
    'diskUsedBytes',
    'diskCapBytes',
    'pendingSegments',
  ],
  storage: [
    'dir',
    'ringHours',
    'diskCapGb',
    'freeBytes',
    'bytesPerHour',
    'estDaysBySpace',
    'estDaysByCap',
    'measured',
    'recommendedRingHours',
    'capNearlyFull',
    'retentionUnreachable',
    'retentionUnreachableCap',
  ],
  device: ['id', 'label', 'kind', 'identityTail', 'isScreenCapture'],
  mode: ['width', 'height'],
  cloudCamera: ['name'],
  host: ['hostname', 'os', 'os_version', 'cpu_percent', 'mem_used_bytes', 'mem_total_bytes'],
};

const missing = (value, keys) =>
  keys.filter((k) => !value || typeof value !== 'object' || !Object.prototype.hasOwnProperty.call(value, k));
const extra = (own, theirs) => Object.keys(own).filter((k) => !Object.prototype.hasOwnProperty.call(theirs, k));

test('the recorded replies carry every key the page reads', () => {
  assert.ok(state && !('error' in state), JSON.stringify(state));
  assert.ok(host && !('error' in host), JSON.stringify(host));
  assert.deepEqual(missing(state, READ.state), []);
  assert.deepEqual(missing(state.status, READ.status), []);
  assert.deepEqual(missing(state.storage, READ.storage), []);
  assert.deepEqual(missing(state.cloudCamera, READ.cloudCamera), []);
  assert.ok(state.deviceModes.length > 0 && state.discoveredDevices.length > 0);
  for (const mode of state.deviceModes) assert.deepEqual(missing(mode, READ.mode), []);
  for (const device of state.discoveredDevices) assert.deepEqual(missing(device, READ.device), [], device.id);
  assert.ok(
    state.discoveredDevices.some((d) => typeof d.stable_id === 'string'),
    'a device with a stable id',
  );
  assert.deepEqual(missing(host, READ.host), []);
});

test("the tests' own states use the program's keys", () => {
  const own = lumetraState({
    cloudCamera: { name: 'x', sourceType: 'uvc', total: 1, stationId: null, stationName: null },
  });
  assert.deepEqual(extra(own, state), []);
  assert.deepEqual(extra(own.status, state.status), []);
  assert.deepEqual(extra(own.storage, state.storage), []);
  assert.deepEqual(extra(own.cloudCamera, state.cloudCamera), []);
  const usb = state.discoveredDevices.find((d) => typeof d.stable_id === 'string');
  assert.deepEqual(extra(usbCamera('/dev/video1', 'Cam', 'v4l-usb:x#1234'), usb), []);
  assert.deepEqual(extra(HOST, host), []);
});

test('the page draws the recorded replies', async (t) => {
  const hub = await openCard(browser(), state, { host });
  t.after(() => hub.close());
  const { page } = hub;
  // The fixture: the configured USB camera /dev/video1 "Desk Cam" (serial ab-cd-12) beside a screen
  // source, a saved login, two segments waiting, and the host desk-3.
  assert.deepEqual(await cameraRows(page), [
    { name: 'Desk Cam', tail: '#ABCD12', kind: 'uvc', present: true, remove: true },
  ]);
  assert.equal(await hub.text('#camerasCount'), '1 台 · 1 在线');
  assert.equal(await hub.text('#camerasSum'), '· 0 B / 0 B · 待同步 2 段');
  assert.equal(await page.inputValue('#lmDevicePick'), '/dev/video1');
  assert.equal(await hub.text('#lmIdentityId'), state.discoveredDevices[1].stable_id);
  assert.equal(await page.evaluate(() => document.getElementById('lmRtspPassSet').hidden), false);
  assert.equal(await page.inputValue('#lmResolution'), '1280x720');
  assert.deepEqual(
    await page.evaluate(() => [...document.getElementById('lmResolution').options].map((o) => o.value)),
    ['auto', '640x480', '1280x720'],
  );
  assert.equal(await hub.text('#lmStorageDir'), state.storage.dir);
  assert.equal(await hub.text('#lmLastSegment'), '—');
  assert.deepEqual(
    await page.evaluate(() => ['edgeOs', 'edgeCpu', 'edgeMem'].map((id) => document.getElementById(id).textContent)),
    ['Linux 6.1.0-18-amd64', '—', '11.44 GB / 15.26 GB'],
  );
  assert.deepEqual(hub.pageErrors, []);
});
