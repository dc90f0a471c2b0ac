// Lumetra states and host figures for the camera card and edge block tests, shaped like the
// program's replies (the contract test checks the recorded ones carry these keys).
'use strict';

const { openPage, ok } = require('./harness');

const GIB = 1073741824;

function lumetraState(extra = {}) {
  const { status, storage, ...rest } = extra;
  return {
    enabled: true,
    sourceType: 'uvc',
    device: '',
    width: 1280,
    height: 720,
    fps: 30,
    captureAuto: true,
    deviceModes: [],
    cameraLinked: false,
    hasRtspSecret: false,
    status: {
      state: 'stopped',
      recording: false,
      reasonCode: null,
      cameraAccess: 'granted',
      pendingSegments: 0,
      detail: '',
      lastSegmentAt: null,
      diskUsedBytes: 0,
      diskCapBytes: 50 * GIB,
      ...status,
    },
    storage:
      storage === null
        ? null
        : {
            dir: '/home/desk/.config/QuilloryHub/lumetra',
            ringHours: 72,
            diskCapGb: 50,
            freeBytes: null,
            bytesPerHour: 0,
            measured: false,
            estDaysBySpace: null,
            estDaysByCap: 0,
            recommendedRingHours: null,
            lowSpace: false,
            capNearlyFull: false,
            retentionUnreachable: false,
            retentionUnreachableCap: false,
            ...storage,
          },
    discoveredDevices: [],
    cloudCamera: null,
    ...rest,
  };
}

function usbCamera(id, label, stableId, extra = {}) {
  return {
    id,
    label,
    kind: 'uvc',
    stable_id: stableId,
    local_key: 'k-' + id,
    port_path: null,
    capability: 'video',
    identityTail: null,
    isScreenCapture: false,
    ...extra,
  };
}

const HOST = {
  hostname: 'desk-3',
  os: 'Linux',
  os_version: '6.1.0',
  cpu_percent: 12.6,
  mem_used_bytes: 12 * GIB,
  mem_total_bytes: 16 * GIB,
};

// Every call made so far has its answer, and what an answer draws is drawn in the same turn.
const allAnswered = () => window.__bridgeStandIn.log.every((e) => e.settled !== null);

// The status view after its cycle with the given camera state and host figures.
async function openCard(browser, state, options = {}) {
  const { replies = {}, host = HOST, ...rest } = options;
  const hub = await openPage(browser, {
    ...rest,
    replies: {
      cmd_get_lumetra_state: state === undefined ? undefined : ok(state),
      cmd_get_host_info: ok(host),
      ...replies,
    },
  });
  await hub.waitForCall('cmd_mark_app_ready');
  await hub.waitFor(allAnswered);
  return hub;
}

// The camera rows as shown: name, tail, kind, presence dot and whether a remove button is there.
function cameraRows(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#cameraList .camera-row')].map((row) => ({
      name: row.querySelector('.dev-name').textContent,
      tail: row.querySelector('.dev-detail')?.textContent || null,
      kind: row.querySelector('.tag')?.textContent || null,
      present: row.querySelector('.dot').classList.contains('dot-ok'),
      remove: [...row.querySelectorAll('button')].some((b) => b.textContent === '移除摄像头'),
    })),
  );
}

function selectOptions(page, selector) {
  return page.evaluate((s) => [...document.querySelector(s).options].map((o) => [o.value, o.textContent]), selector);
}

function toastTexts(page, kind) {
  return page.evaluate(
    (k) => [...document.querySelectorAll('.toast' + (k ? '.toast-' + k : ''))].map((e) => e.textContent),
    kind,
  );
}

function callsOf(hub, cmd) {
  return hub.calls().then((calls) => calls.filter((c) => c.cmd === cmd));
}

module.exports = {
  GIB,
  HOST,
  lumetraState,
  usbCamera,
  allAnswered,
  openCard,
  cameraRows,
  selectOptions,
  toastTexts,
  callsOf,
};
