// The camera card: rows, counts and presence, the device picker and identity box, camera access,
// the settings form and its save, credentials, removal, and the storage figures and warnings.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { useBrowser, openPage, ok, fail, hold, loadDictionary } = require('./harness');
const {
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
} = require('./camera-fixtures');

const browser = useBrowser();
const zh = loadDictionary().HUB_I18N.zh;

const deskCam = usbCamera('/dev/video1', 'Desk Cam', 'usb:046d:0825:1-1.2#ab-cd-12');
const sideCam = usbCamera('/dev/video2', 'Side Cam', 'usb:1bcf:2284:1-1.3#SN0042');

// Draws the state now, as a poll would, and waits for its answer.
async function redraw(hub, state) {
  await hub.reply('cmd_get_lumetra_state', ok(state));
  await hub.page.evaluate(() => loadLumetraState());
}

async function openPane(hub) {
  await hub.page.click('#camerasBlock .block-add');
  await hub.waitFor(() => !document.getElementById('paneCamera').hidden);
  await hub.waitFor(allAnswered);
}

test('rows: screen sources left out, configured and cloud rows, presence, counts and remove buttons', async (t) => {
  const row = (name, extra = {}) => ({ name, tail: null, kind: null, present: true, remove: false, ...extra });
  const cases = [
    {
      label: 'screen sources by flag or, without it, by label',
      state: lumetraState({
        discoveredDevices: [
          usbCamera('/dev/video0', 'capture SCREEN 0', null, { isScreenCapture: undefined }),
          usbCamera('/dev/video3', 'Screen', null, { isScreenCapture: undefined }),
          usbCamera('/dev/video4', 'obs screen-capture', null, { isScreenCapture: undefined }),
          usbCamera('/dev/video5', 'Desk Cam', null, { isScreenCapture: true }),
          usbCamera('/dev/video6', 'Capture Screen 0', null, { isScreenCapture: false }),
          deskCam,
          usbCamera('/dev/video7', '', null, { isScreenCapture: undefined }),
        ],
      }),
      rows: [
        row('Capture Screen 0', { kind: 'uvc' }),
        row('Desk Cam', { tail: '#ABCD12', kind: 'uvc' }),
        row('/dev/video7', { kind: 'uvc' }),
      ],
      count: '3 台 · 3 在线',
      overview: '3/3 台摄像头在线',
    },
    {
      label: 'the configured camera among the discovered ones, by id or by label',
      state: lumetraState({ device: 'Desk Cam', discoveredDevices: [deskCam, sideCam] }),
      rows: [
        row('Desk Cam', { tail: '#ABCD12', kind: 'uvc', remove: true }),
        row('Side Cam', { tail: '#SN0042', kind: 'uvc' }),
      ],
      count: '2 台 · 2 在线',
    },
    {
      label: 'a configured network camera not discovered, while recording',
      state: lumetraState({
        sourceType: 'rtsp',
        device: 'rtsp://10.0.0.5/stream1',
        discoveredDevices: [deskCam],
        status: { state: 'recording', recording: true },
      }),
      rows: [
        row('Desk Cam', { tail: '#ABCD12', kind: 'uvc' }),
        row('rtsp://10.0.0.5/stream1', { kind: 'RTSP', remove: true }),
      ],
      count: '2 台 · 2 在线',
    },
    {
      label: 'a configured screen source is discovered, so it adds no row of its own',
      state: lumetraState({
        device: '/dev/video0',
        discoveredDevices: [usbCamera('/dev/video0', 'Capture screen 0', null, { isScreenCapture: true }), deskCam],
        status: { state: 'recording', recording: true },
      }),
      rows: [row('Desk Cam', { tail: '#ABCD12', kind: 'uvc' })],
      count: '1 台 · 1 在线',
    },
    {
      label: 'a configured camera not discovered, recorder stopped',
      state: lumetraState({ device: '/dev/video9', status: { state: 'stopped' } }),
      rows: [row('/dev/video9', { present: false, remove: true })],
      count: '1 台 · 0 在线',
      overview: '0/1 台摄像头在线',
    },
    {
      label: 'no rows but a linked cloud camera',
      state: lumetraState({
        cameraLinked: true,
        cloudCamera: { name: 'Pack 7', sourceType: 'uvc', total: 1, stationId: null, stationName: null },
        status: { state: 'recording', recording: true },
      }),
      rows: [row('Pack 7', { remove: true })],
      count: '1 台 · 1 在线',
    },
    {
      label: 'a linked camera without a cloud name',
      state: lumetraState({ cameraLinked: true, cloudCamera: null, status: { state: 'no_camera' } }),
      rows: [row('—', { present: false, remove: true })],
      count: '1 台 · 0 在线',
    },
  ];
  for (const c of cases) {
    await t.test(c.label, async (st) => {
      const hub = await openCard(browser(), c.state);
      st.after(() => hub.close());
      const { page } = hub;
      assert.deepEqual(await cameraRows(page), c.rows);
      assert.equal(await hub.text('#camerasCount'), c.count);
      assert.equal(await hub.text('#devicesSum'), c.count);
      if (c.overview) assert.equal(await hub.text('#deviceOverview'), c.overview);
      const order = await page.evaluate(() =>
        [...document.querySelectorAll('#devicesSection > .block')].map((b) => b.id),
      );
      assert.equal(order[0], 'camerasBlock');
    });
  }

  await t.test('no camera at all: the empty line and its add button open the camera pane', async (st) => {
    const hub = await openCard(browser(), lumetraState());
    st.after(() => hub.close());
    assert.equal(await hub.text('#cameraList .muted'), zh['lm.discoveredNone']);
    assert.equal(await hub.text('#camerasCount'), '');
    await hub.page.click('#camerasBlock .block-toggle');
    await hub.page.click('#cameraList .empty-block button');
    assert.equal(await hub.page.isVisible('#paneCamera'), true);
    assert.equal(await hub.text('#addDeviceTitle'), '打包摄像头 · 添加设备');
    // The camera pane has its own close button instead of the shared one.
    assert.equal(await hub.page.isVisible('#addDeviceClose'), false);
    assert.equal(await hub.page.evaluate(() => document.activeElement.id), 'lmSourceType');
    await hub.page.click('#lmPaneClose');
    assert.equal(await hub.page.isVisible('#addDeviceDialog'), false);
  });
});

test('a failed state hides the card for the rest of the page life', async (t) => {
  const hub = await openCard(browser(), lumetraState({ discoveredDevices: [deskCam] }), { clock: true });
  t.after(() => hub.close());
  const { page } = hub;
  assert.equal(await page.isVisible('#camerasBlock'), true);
  await hub.reply('cmd_get_lumetra_state', fail('读不到录像状态'));
  await page.clock.runFor(5000);
  await hub.waitFor(() => document.getElementById('camerasBlock').hidden);
  assert.equal(await hub.text('#devicesSum'), '');
  await hub.reply('cmd_get_lumetra_state', ok(lumetraState({ discoveredDevices: [deskCam] })));
  const before = (await callsOf(hub, 'cmd_get_lumetra_state')).length;
  await page.clock.runFor(30000);
  assert.equal((await callsOf(hub, 'cmd_get_lumetra_state')).length, before);
  assert.equal(await page.isVisible('#camerasBlock'), false);
  // The edge block stays.
  assert.equal(await page.isVisible('#edgeBlock'), true);
});

test('identity tails and the device picker', async (t) => {
  await t.test('tails: from the stable id, none under four characters, the given one first', async (st) => {
    const state = lumetraState({
      discoveredDevices: [
        deskCam,
        usbCamera('/dev/video2', 'Short', 'usb:1:2#a-b-c'),
        usbCamera('/dev/video3', 'Given', 'usb:1:2#ab-cd-12', { identityTail: 'ZX81' }),
        usbCamera('/dev/video4', 'Colon', 'v4l2:by-path:pci-0000#0x46d:0825'),
      ],
    });
    const hub = await openCard(browser(), state);
    st.after(() => hub.close());
    assert.deepEqual(await selectOptions(hub.page, '#lmDevicePick'), [
      ['', zh['lm.devicePickAuto']],
      ['/dev/video1', 'Desk Cam · #ABCD12'],
      ['/dev/video2', 'Short'],
      ['/dev/video3', 'Given · #ZX81'],
      ['/dev/video4', 'Colon · #6D0825'],
      ['__manual__', zh['lm.devicePickManual']],
    ]);
  });

  await t.test('the configured value picks automatic, the camera, or manual with its text', async (st) => {
    for (const [device, picked, field] of [
      ['', '', false],
      ['/dev/video2', '/dev/video2', false],
      ['/dev/v4l/by-id/usb-Cam-video-index0', '__manual__', true],
    ]) {
      const hub = await openCard(browser(), lumetraState({ device, discoveredDevices: [deskCam, sideCam] }));
      st.after(() => hub.close());
      await openPane(hub);
      assert.equal(await hub.page.inputValue('#lmDevicePick'), picked, device);
      assert.equal(await hub.page.isVisible('#lmDevice'), field, device);
      if (field) assert.equal(await hub.page.inputValue('#lmDevice'), device);
      assert.equal(await hub.text('#lmDeviceHint'), zh['lm.deviceHintUvc']);
    }
  });

  await t.test('identity box, copy, and manual entry filled with the last picked camera', async (st) => {
    const noId = usbCamera('/dev/video3', 'No Id', null);
    const hub = await openCard(browser(), lumetraState({ device: '/dev/video1', discoveredDevices: [deskCam, noId] }), {
      permissions: ['clipboard-read', 'clipboard-write'],
    });
    st.after(() => hub.close());
    const { page } = hub;
    await openPane(hub);
    assert.equal(await page.isVisible('#lmIdentityBox'), true);
    assert.equal(await hub.text('#lmIdentityId'), deskCam.stable_id);
    assert.equal(await hub.text('#lmIdentityNote'), zh['lm.identityNote'].replace('{tail}', 'ABCD12'));
    await page.click('#lmCopyId');
    await hub.waitFor(() => document.querySelector('.toast-success'));
    assert.deepEqual(await toastTexts(page, 'success'), [zh['lm.copiedId']]);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), deskCam.stable_id);

    await page.selectOption('#lmDevicePick', '/dev/video3');
    assert.equal(await page.isVisible('#lmIdentityId'), false);
    assert.equal(await hub.text('#lmIdentityNote'), zh['lm.identityNone']);

    await page.selectOption('#lmDevicePick', '');
    assert.equal(await page.isVisible('#lmIdentityBox'), false);
    await page.selectOption('#lmDevicePick', '__manual__');
    assert.equal(await page.inputValue('#lmDevice'), '/dev/video3');
    assert.equal(await page.isVisible('#lmIdentityBox'), false);

    await page.selectOption('#lmSourceType', 'rtsp');
    assert.equal(await page.isVisible('#lmDevicePick'), false);
    assert.equal(await page.isVisible('#lmResolution'), false);
    assert.equal(await page.isVisible('#lmRtspUser'), true);
    assert.equal(await hub.text('#lmDeviceHint'), zh['lm.deviceHintRtsp']);
  });

  await t.test('details of a camera missing from the picker: manual with its id, identity pinned', async (st) => {
    const hub = await openCard(browser(), lumetraState({ discoveredDevices: [deskCam] }), { clock: true });
    st.after(() => hub.close());
    const { page } = hub;
    // A changed form keeps its picker, so a camera found later is not in it.
    await openPane(hub);
    await page.fill('#lmCapGb', '60');
    await page.click('#lmPaneClose');
    await hub.reply('cmd_get_lumetra_state', ok(lumetraState({ discoveredDevices: [deskCam, sideCam] })));
    await page.clock.runFor(5000);
    await hub.waitFor(() => document.querySelectorAll('#cameraList .camera-row').length === 2);
    assert.equal((await selectOptions(page, '#lmDevicePick')).length, 3);
    await page.click('#camerasBlock .block-toggle');
    await page.click('#cameraList .camera-row:nth-child(2) button');
    await hub.waitFor(allAnswered);
    assert.equal(await page.inputValue('#lmSourceType'), 'uvc');
    assert.equal(await page.inputValue('#lmDevicePick'), '__manual__');
    assert.equal(await page.inputValue('#lmDevice'), sideCam.id);
    assert.equal(await hub.text('#lmIdentityId'), sideCam.stable_id);
    assert.equal(await hub.text('#lmIdentityNote'), zh['lm.identityNote'].replace('{tail}', 'SN0042'));
    // Pinned until the picker changes.
    await page.selectOption('#lmDevicePick', '/dev/video1');
    assert.equal(await hub.text('#lmIdentityId'), deskCam.stable_id);
    await page.click('#lmPaneClose');

    // The details of a camera in the picker select it.
    await page.click('#cameraList .camera-row:nth-child(1) button');
    assert.equal(await page.inputValue('#lmDevicePick'), deskCam.id);
    await page.selectOption('#lmDevicePick', '__manual__');
    assert.equal(await page.inputValue('#lmDevice'), deskCam.id);
    await page.click('#lmPaneClose');
    // Closing forgot the pin: the box follows the picker again.
    await page.click('#cameraList .camera-row:nth-child(2) button');
    await page.click('#lmPaneClose');
    assert.equal(await page.evaluate(() => lm.pinned), null);
  });
});

test('camera access', async (t) => {
  await t.test('actions by access, recording, reason and enabled', async (st) => {
    const hub = await openCard(browser(), lumetraState());
    st.after(() => hub.close());
    const { page } = hub;
    // [access, recording, enabled, reason] -> [row shown, request shown, main action]
    const cases = [
      [
        ['not_determined', false, true, null],
        [true, true, 'request'],
      ],
      [
        ['denied', false, true, null],
        [true, false, 'settings'],
      ],
      [
        ['granted', false, true, null],
        [false, true, null],
      ],
      [
        ['unknown', false, true, null],
        [false, true, null],
      ],
      [
        [null, false, true, null],
        [false, true, null],
      ],
      [
        ['not_determined', true, true, null],
        [true, true, null],
      ],
      [
        ['not_determined', true, false, null],
        [false, true, null],
      ],
      [
        ['denied', true, true, null],
        [false, true, null],
      ],
      [
        ['granted', false, true, 'camera_permission_denied'],
        [true, true, null],
      ],
      [
        ['granted', true, true, 'frames_missing_despite_permission'],
        [true, true, null],
      ],
      [
        ['unknown', false, true, 'no_frames'],
        [true, true, null],
      ],
      [
        ['granted', false, false, 'no_frames'],
        [false, true, null],
      ],
      [
        ['denied', false, false, 'camera_permission_denied'],
        [true, false, 'settings'],
      ],
      [
        ['granted', false, true, 'ffmpeg_missing'],
        [false, true, null],
      ],
    ];
    for (const [[access, recording, enabled, reasonCode], expected] of cases) {
      await redraw(hub, lumetraState({ enabled, status: { cameraAccess: access, recording, reasonCode } }));
      const shown = await page.evaluate(() => {
        const main = ['lmRequestAccess', 'lmOpenPrivacy'].filter((id) =>
          document.getElementById(id).classList.contains('primary'),
        );
        return [
          !document.getElementById('lmAccessRow').hidden,
          !document.getElementById('lmRequestAccess').hidden,
          main.length ? { lmRequestAccess: 'request', lmOpenPrivacy: 'settings' }[main[0]] : null,
        ];
      });
      assert.deepEqual(shown, expected, JSON.stringify([access, recording, enabled, reasonCode]));
    }
  });

  await t.test('granted after denied refreshes the discovery once; unknown values do not count', async (st) => {
    const hub = await openCard(browser(), lumetraState({ status: { cameraAccess: 'granted' } }), {
      replies: { cmd_refresh_camera_discovery: fail('忽略') },
    });
    st.after(() => hub.close());
    const refreshes = async () => (await callsOf(hub, 'cmd_refresh_camera_discovery')).length;
    const steps = [
      ['granted', 0],
      ['denied', 0],
      ['unknown', 0],
      ['granted', 1],
      ['granted', 1],
      ['not_determined', 1],
      ['granted', 2],
    ];
    for (const [access, expected] of steps) {
      await redraw(hub, lumetraState({ status: { cameraAccess: access } }));
      await hub.waitFor(allAnswered);
      assert.equal(await refreshes(), expected, access);
    }
    // The refresh's failure is ignored.
    assert.deepEqual(await toastTexts(hub.page, 'error'), []);
  });

  await t.test('the actions call their commands; a failure shows its text', async (st) => {
    const remedy = '请把当前用户加入 video 组（sudo usermod -aG video $USER），重新登录后再试';
    const hub = await openCard(browser(), lumetraState({ status: { cameraAccess: 'not_determined' } }), {
      replies: { cmd_request_camera_access: ok(null), cmd_open_camera_privacy_settings: fail(remedy) },
    });
    st.after(() => hub.close());
    const { page } = hub;
    await page.click('#camerasBlock .block-toggle');
    await page.click('#lmRequestAccess');
    await hub.waitForCall('cmd_request_camera_access');
    await page.click('#lmOpenPrivacy');
    await hub.waitFor(() => document.querySelector('.toast-error'));
    assert.deepEqual(await toastTexts(page, 'error'), [remedy]);
    await hub.reply('cmd_request_camera_access', fail('不支持'));
    await page.click('#lmRequestAccess');
    await hub.waitFor(() => document.querySelectorAll('.toast-error').length === 2);
    assert.deepEqual(await toastTexts(page, 'error'), [remedy, '不支持']);
  });
});

test('the form: refill, capture choices and what a save sends', async (t) => {
  await t.test('a poll after an input leaves the form alone but redraws the rest', async (st) => {
    const hub = await openCard(browser(), lumetraState({ discoveredDevices: [deskCam] }), { clock: true });
    st.after(() => hub.close());
    const { page } = hub;
    await openPane(hub);
    assert.equal(await page.inputValue('#lmCapGb'), '50');
    // Unchanged: a poll refills the form.
    await hub.reply(
      'cmd_get_lumetra_state',
      ok(lumetraState({ storage: { diskCapGb: 70, ringHours: 168 }, discoveredDevices: [deskCam] })),
    );
    await page.clock.runFor(5000);
    await hub.waitFor(() => document.getElementById('lmCapGb').value === '70');
    assert.equal(await page.inputValue('#lmRetention'), '168');

    await page.fill('#lmCapGb', '80');
    await hub.reply(
      'cmd_get_lumetra_state',
      ok(lumetraState({ storage: { diskCapGb: 100, ringHours: 720 }, discoveredDevices: [deskCam, sideCam] })),
    );
    await page.clock.runFor(5000);
    await hub.waitFor(() => document.querySelectorAll('#cameraList .camera-row').length === 2);
    assert.equal(await page.inputValue('#lmCapGb'), '80');
    assert.equal(await page.inputValue('#lmRetention'), '168');
    assert.equal((await selectOptions(page, '#lmDevicePick')).length, 3);
  });

  await t.test(
    'the details of the configured row open the pane on the form, which polls then leave alone',
    async (st) => {
      const hub = await openCard(browser(), lumetraState({ device: deskCam.id, discoveredDevices: [deskCam] }), {
        clock: true,
      });
      st.after(() => hub.close());
      const { page } = hub;
      await page.click('#camerasBlock .block-toggle');
      await page.click('#cameraList .camera-row button:not(.danger)');
      await hub.waitFor(allAnswered);
      assert.equal(await page.isVisible('#paneCamera'), true);
      assert.equal(await page.inputValue('#lmDevicePick'), deskCam.id);
      assert.equal(await page.inputValue('#lmCapGb'), '50');
      await page.click('#lmPaneClose');
      await hub.reply(
        'cmd_get_lumetra_state',
        ok(lumetraState({ device: deskCam.id, discoveredDevices: [deskCam], storage: { diskCapGb: 70 } })),
      );
      const loads = (await callsOf(hub, 'cmd_get_lumetra_state')).length;
      await page.clock.runFor(5000);
      await hub.waitForCall('cmd_get_lumetra_state', loads + 1);
      await hub.waitFor(allAnswered);
      assert.equal(await page.inputValue('#lmCapGb'), '50');
    },
  );

  await t.test("the details of the configured row show the settings in effect after another camera's", async (st) => {
    const hub = await openCard(browser(), lumetraState({ device: deskCam.id, discoveredDevices: [deskCam, sideCam] }));
    st.after(() => hub.close());
    const { page } = hub;
    await page.click('#camerasBlock .block-toggle');
    // Side Cam's details pick it; closing without saving leaves the form changed.
    await page.click('#cameraList .camera-row:nth-child(2) button');
    assert.equal(await page.inputValue('#lmDevicePick'), sideCam.id);
    await page.fill('#lmCapGb', '60');
    await page.click('#lmPaneClose');
    await page.click('#cameraList .camera-row:nth-child(1) button:not(.danger)');
    assert.equal(await page.inputValue('#lmDevicePick'), deskCam.id);
    assert.equal(await hub.text('#lmIdentityId'), deskCam.stable_id);
    assert.equal(await page.inputValue('#lmCapGb'), '50');
  });

  await t.test('capture choices', async (st) => {
    const state = lumetraState({
      captureAuto: false,
      width: 800,
      height: 600,
      fps: 24,
      deviceModes: [
        { width: 640, height: 480, fps_max: 30, pixel_format: 'yuyv422' },
        { width: 640, height: 480, fps_max: 30, pixel_format: 'mjpeg' },
        { width: 1920, height: 1080, fps_max: 30, pixel_format: 'mjpeg' },
      ],
      storage: { ringHours: 48 },
    });
    const hub = await openCard(browser(), state);
    st.after(() => hub.close());
    const { page } = hub;
    await openPane(hub);
    assert.deepEqual(
      (await selectOptions(page, '#lmResolution')).map((o) => o[0]),
      ['auto', '640x480', '1920x1080', '800x600'],
    );
    assert.equal(await page.inputValue('#lmResolution'), '800x600');
    assert.deepEqual(
      (await selectOptions(page, '#lmFps')).map((o) => o[0]),
      ['5', '10', '15', '20', '24', '25', '30', '60'],
    );
    assert.equal(await page.inputValue('#lmFps'), '24');
    assert.equal(await page.isEnabled('#lmFps'), true);
    assert.deepEqual(
      (await selectOptions(page, '#lmRetention')).map((o) => o[1]),
      ['1 天', '3 天', '7 天', '14 天', '30 天', '自定义：48 小时'],
    );
    assert.equal(await page.inputValue('#lmRetention'), '48');
    await page.selectOption('#lmResolution', 'auto');
    assert.equal(await page.isEnabled('#lmFps'), false);

    // Automatic: the configured size is not added; the configured rate still is.
    const auto = await openCard(browser(), { ...state, captureAuto: true, fps: 30 });
    st.after(() => auto.close());
    assert.deepEqual(
      (await selectOptions(auto.page, '#lmResolution')).map((o) => o[0]),
      ['auto', '640x480', '1920x1080'],
    );
    assert.equal(await auto.page.inputValue('#lmResolution'), 'auto');
    assert.deepEqual(
      (await selectOptions(auto.page, '#lmFps')).map((o) => o[0]),
      ['5', '10', '15', '20', '25', '30', '60'],
    );
  });

  await t.test('what a save sends', async (st) => {
    const modes = [{ width: 1920, height: 1080, fps_max: 30, pixel_format: 'mjpeg' }];
    const cases = [
      {
        label: 'automatic size: the last state as placeholders',
        state: lumetraState({ width: 1920, height: 1080, fps: 25, deviceModes: modes, discoveredDevices: [deskCam] }),
        act: async () => {},
        sent: {
          enabled: true,
          sourceType: 'uvc',
          device: '',
          ringHours: 72,
          diskCapGb: 50,
          width: 1920,
          height: 1080,
          fps: 25,
          captureAuto: true,
        },
      },
      {
        label: 'a chosen size with the chosen rate; the picked camera; enabled as the state gave it',
        state: lumetraState({ enabled: false, deviceModes: modes, discoveredDevices: [deskCam] }),
        act: async (page) => {
          await page.selectOption('#lmDevicePick', deskCam.id);
          await page.selectOption('#lmResolution', '1920x1080');
          await page.selectOption('#lmFps', '15');
          await page.selectOption('#lmRetention', '336');
          await page.fill('#lmCapGb', ' 200 ');
        },
        sent: {
          enabled: false,
          sourceType: 'uvc',
          device: deskCam.id,
          ringHours: 336,
          diskCapGb: 200,
          width: 1920,
          height: 1080,
          fps: 15,
          captureAuto: false,
        },
      },
      {
        label: 'manual entry sends the text field',
        state: lumetraState({ width: 0, height: 0, fps: 0, discoveredDevices: [deskCam] }),
        act: async (page) => {
          await page.selectOption('#lmDevicePick', '__manual__');
          await page.fill('#lmDevice', '/dev/v4l/by-id/usb-Cam-video-index0');
        },
        sent: {
          enabled: true,
          sourceType: 'uvc',
          device: '/dev/v4l/by-id/usb-Cam-video-index0',
          ringHours: 72,
          diskCapGb: 50,
          width: 1280,
          height: 720,
          fps: 30,
          captureAuto: true,
        },
      },
      {
        label: 'a network camera sends the address field',
        state: lumetraState({ discoveredDevices: [deskCam] }),
        act: async (page) => {
          await page.selectOption('#lmSourceType', 'rtsp');
          await page.fill('#lmDevice', 'rtsp://10.0.0.5/stream1');
        },
        sent: {
          enabled: true,
          sourceType: 'rtsp',
          device: 'rtsp://10.0.0.5/stream1',
          ringHours: 72,
          diskCapGb: 50,
          width: 1280,
          height: 720,
          fps: 30,
          captureAuto: true,
        },
      },
    ];
    for (const c of cases) {
      const hub = await openCard(browser(), c.state, { replies: { cmd_save_lumetra_settings: ok(null) } });
      st.after(() => hub.close());
      await openPane(hub);
      await c.act(hub.page);
      await hub.page.click('#lmSave');
      await hub.waitForCall('cmd_save_lumetra_settings');
      assert.deepEqual((await callsOf(hub, 'cmd_save_lumetra_settings'))[0].args, c.sent, c.label);
    }
  });

  await t.test('before the first state: enabled true, and the default size as placeholders', async (st) => {
    const hub = await openPage(browser(), {
      replies: { cmd_get_lumetra_state: hold(), cmd_get_host_info: ok(HOST), cmd_save_lumetra_settings: ok(null) },
    });
    st.after(() => hub.close());
    const { page } = hub;
    await hub.waitForCall('cmd_mark_app_ready');
    await page.click('#camerasBlock .block-add');
    await page.fill('#lmCapGb', '10');
    // Without a state the form shows the default size; automatic sends it as placeholders.
    assert.equal(await page.inputValue('#lmResolution'), '1280x720');
    assert.equal(await page.inputValue('#lmFps'), '30');
    await page.selectOption('#lmResolution', 'auto');
    await page.click('#lmSave');
    await hub.waitForCall('cmd_save_lumetra_settings');
    const [{ args }] = await callsOf(hub, 'cmd_save_lumetra_settings');
    const { ringHours, ...rest } = args;
    assert.deepEqual(rest, {
      enabled: true,
      sourceType: 'uvc',
      device: '',
      diskCapGb: 10,
      width: 1280,
      height: 720,
      fps: 30,
      captureAuto: true,
    });
    assert.ok([24, 72, 168, 336, 720].includes(ringHours), String(ringHours));
  });

  await t.test('an invalid cap is refused without a call', async (st) => {
    const hub = await openCard(browser(), lumetraState({ device: '/dev/video1' }), {
      replies: { cmd_save_lumetra_settings: ok(null) },
    });
    st.after(() => hub.close());
    const { page } = hub;
    await openPane(hub);
    for (const cap of ['1.5', '0', '', '-3', '2e3']) {
      await page.fill('#lmCapGb', cap);
      await page.click('#lmSave');
      assert.equal(await hub.text('#lmPaneMessage'), zh['lm.capInvalid'], cap);
      assert.equal((await toastTexts(page, 'error')).at(-1), zh['lm.capInvalid'], cap);
    }
    assert.equal((await callsOf(hub, 'cmd_save_lumetra_settings')).length, 0);
  });

  await t.test('success closes the pane, reloads and leaves the form unchanged; a failure stays', async (st) => {
    const hub = await openCard(browser(), lumetraState({ device: '/dev/video1' }), {
      clock: true,
      replies: { cmd_save_lumetra_settings: [fail('容量上限要在 1 GB 到 1048576 GB 之间'), ok(null)] },
    });
    st.after(() => hub.close());
    const { page } = hub;
    await openPane(hub);
    await page.fill('#lmCapGb', '90');
    await page.click('#lmSave');
    await hub.waitFor(() => document.querySelector('.toast-error'));
    assert.equal(await hub.text('#lmPaneMessage'), '容量上限要在 1 GB 到 1048576 GB 之间');
    assert.deepEqual(await toastTexts(page, 'error'), ['容量上限要在 1 GB 到 1048576 GB 之间']);
    assert.equal(await page.isVisible('#paneCamera'), true);

    const loads = (await callsOf(hub, 'cmd_get_lumetra_state')).length;
    await hub.reply('cmd_get_lumetra_state', ok(lumetraState({ device: '/dev/video1', storage: { diskCapGb: 90 } })));
    await page.click('#lmSave');
    await hub.waitFor(() => document.querySelector('.toast-success'));
    assert.deepEqual(await toastTexts(page, 'success'), [zh['lm.saved']]);
    assert.equal(await page.isVisible('#addDeviceDialog'), false);
    await hub.waitForCall('cmd_get_lumetra_state', loads + 1);
    // Unchanged again: the next poll refills.
    await hub.reply('cmd_get_lumetra_state', ok(lumetraState({ device: '/dev/video1', storage: { diskCapGb: 120 } })));
    await page.clock.runFor(5000);
    await hub.waitFor(() => document.getElementById('lmCapGb').value === '120');
  });
});

test('credentials and removal', async (t) => {
  await t.test('credentials: the saved flag, save empties the password, clear empties both', async (st) => {
    const hub = await openCard(browser(), lumetraState({ sourceType: 'rtsp', device: 'rtsp://10.0.0.5/s1' }), {
      replies: { cmd_set_lumetra_rtsp_secret: ok(null), cmd_clear_lumetra_rtsp_secret: ok(null) },
    });
    st.after(() => hub.close());
    const { page } = hub;
    await openPane(hub);
    assert.equal(await page.isVisible('#lmRtspPassSet'), false);
    assert.equal(await page.isVisible('#lmRtspClear'), false);
    assert.equal(await page.inputValue('#lmRtspPass'), '');
    await page.fill('#lmRtspUser', 'admin');
    await page.fill('#lmRtspPass', 's3cret!');
    await hub.reply(
      'cmd_get_lumetra_state',
      ok(lumetraState({ sourceType: 'rtsp', device: 'rtsp://10.0.0.5/s1', hasRtspSecret: true })),
    );
    const loads = (await callsOf(hub, 'cmd_get_lumetra_state')).length;
    await page.click('#lmRtspSave');
    await hub.waitForCall('cmd_get_lumetra_state', loads + 1);
    await hub.waitFor(allAnswered);
    assert.deepEqual((await callsOf(hub, 'cmd_set_lumetra_rtsp_secret'))[0].args, {
      username: 'admin',
      password: 's3cret!',
    });
    assert.equal(await page.inputValue('#lmRtspPass'), '');
    assert.equal(await page.inputValue('#lmRtspUser'), 'admin');
    assert.equal(await hub.text('#lmRtspPassSet'), zh['lm.rtspPassSet']);
    assert.equal(await page.isVisible('#lmRtspClear'), true);

    await page.click('#lmRtspClear');
    await hub.waitForCall('cmd_clear_lumetra_rtsp_secret');
    await hub.waitFor(allAnswered);
    assert.equal(await page.inputValue('#lmRtspUser'), '');
    assert.equal(await page.inputValue('#lmRtspPass'), '');
  });

  await t.test('a refused credential save keeps the fields and shows the reason', async (st) => {
    const hub = await openCard(browser(), lumetraState({ sourceType: 'rtsp', device: 'rtsp://10.0.0.5/s1' }), {
      replies: { cmd_set_lumetra_rtsp_secret: fail('这台电脑还没有对齐云端登记的相机') },
    });
    st.after(() => hub.close());
    await openPane(hub);
    await hub.page.fill('#lmRtspPass', 'pw');
    await hub.page.click('#lmRtspSave');
    await hub.waitFor(() => document.querySelector('.toast-error'));
    assert.deepEqual(await toastTexts(hub.page, 'error'), ['这台电脑还没有对齐云端登记的相机']);
    assert.equal(await hub.page.isVisible('#lmRtspPassSet'), false);
  });

  await t.test('remove: confirm first; success and failure from the row and the pane', async (st) => {
    const state = lumetraState({ device: '/dev/video9' });
    const hub = await openCard(browser(), state, {
      clock: true,
      replies: { cmd_remove_pack_camera: [ok(null), fail('本机没有已配置的摄像头')] },
    });
    st.after(() => hub.close());
    const { page } = hub;
    const removeRow = '#cameraList .camera-row button.danger';
    // The form was changed; a removal leaves that state.
    await openPane(hub);
    await page.fill('#lmCapGb', '77');
    await page.click('#lmPaneClose');
    await page.click('#camerasBlock .block-toggle');
    await page.click(removeRow);
    assert.equal(await hub.text('#confirmMessage'), zh['lm.removeCameraConfirm']);
    await page.click('#confirmCancel');
    assert.equal((await callsOf(hub, 'cmd_remove_pack_camera')).length, 0);

    const loads = (await callsOf(hub, 'cmd_get_lumetra_state')).length;
    await page.click(removeRow);
    await page.click('#confirmOk');
    await hub.waitFor(() => document.querySelector('.toast-success'));
    assert.deepEqual(await toastTexts(page, 'success'), [zh['lm.cameraRemoved']]);
    await hub.waitForCall('cmd_get_lumetra_state', loads + 1);
    await hub.waitFor(allAnswered);
    assert.equal(await page.inputValue('#lmCapGb'), '50');

    await openPane(hub);
    assert.equal(await page.isVisible('#lmRemove'), true);
    await page.click('#lmRemove');
    await page.click('#confirmOk');
    await hub.waitFor(() => document.querySelector('.toast-error'));
    assert.deepEqual(await toastTexts(page, 'error'), ['移除失败：本机没有已配置的摄像头']);
    assert.equal(await page.isVisible('#paneCamera'), true);

    await hub.reply('cmd_remove_pack_camera', ok(null));
    await page.click('#lmRemove');
    await page.click('#confirmOk');
    await hub.waitFor(() => document.getElementById('addDeviceDialog').hidden);
  });

  await t.test('the pane remove button only with a configured device or a linked camera', async (st) => {
    for (const [extra, shown] of [
      [{}, false],
      [{ device: '  ' }, false],
      [{ device: '/dev/video1' }, true],
      [{ cameraLinked: true }, true],
    ]) {
      const hub = await openCard(browser(), lumetraState(extra));
      st.after(() => hub.close());
      await openPane(hub);
      assert.equal(await hub.page.isVisible('#lmRemove'), shown, JSON.stringify(extra));
    }
  });
});

test('storage: estimate, recommendation, warnings and sizes', async (t) => {
  const est = (free, d, measured) =>
    zh['lm.estLine'].replace('{free}', free).replace('{d}', d) +
    '（' +
    zh[measured ? 'lm.estMeasured' : 'lm.estNominal'] +
    '）';
  // Advice about retention concerns a camera that records.
  const CAM = { device: '/dev/video1' };

  await t.test('estimate line, days and the recommendation', async (st) => {
    const cases = [
      [
        { freeBytes: 3 * GIB, estDaysBySpace: 0.4, measured: true, recommendedRingHours: 12 },
        est('3.00 GB', '不到 1', true),
        '建议保留 1 天（给系统和其它文件留出一半空间）',
      ],
      [
        { freeBytes: 1536, estDaysBySpace: 1.46, measured: false, recommendedRingHours: 35 },
        est('1.5 kB', '1.5', false),
        '建议保留 1 天（给系统和其它文件留出一半空间）',
      ],
      [
        { freeBytes: 200 * GIB, estDaysBySpace: 12.3, measured: true, recommendedRingHours: 300 },
        est('200.00 GB', '12', true),
        '建议保留 13 天（给系统和其它文件留出一半空间）',
      ],
      [{ freeBytes: null, estDaysBySpace: 4, recommendedRingHours: 96 }, '—', null],
      [{ freeBytes: 5 * GIB, estDaysBySpace: null }, '—', null],
      // The suggestion is what is kept already: nothing to offer.
      [
        { freeBytes: 200 * GIB, estDaysBySpace: 12.3, measured: true, recommendedRingHours: 72 },
        est('200.00 GB', '12', true),
        null,
      ],
    ];
    const hub = await openCard(browser(), lumetraState(CAM));
    st.after(() => hub.close());
    const { page } = hub;
    for (const [storage, line, recommendation] of cases) {
      await redraw(hub, lumetraState({ ...CAM, storage }));
      assert.equal(await hub.text('#lmEstimate'), line, JSON.stringify(storage));
      assert.equal(
        await page.evaluate(() => !document.getElementById('lmRecommendRow').hidden),
        recommendation !== null,
      );
      if (recommendation) assert.equal(await hub.text('#lmRecommend'), recommendation);
    }
    // No camera, or the recorder switched off: no suggestion.
    for (const extra of [{}, { ...CAM, enabled: false }]) {
      await redraw(hub, lumetraState({ ...extra, storage: cases[0][0] }));
      assert.equal(
        await page.evaluate(() => document.getElementById('lmRecommendRow').hidden),
        true,
        JSON.stringify(extra),
      );
    }
    await redraw(hub, lumetraState({ storage: null }));
    assert.equal(await page.evaluate(() => document.getElementById('lmStorage').hidden), true);
  });

  await t.test("days, decimals and sizes are the page language's, with its plural", async (st) => {
    const storage = { freeBytes: 48.16 * GIB, estDaysBySpace: 1.17, measured: false, recommendedRingHours: 24 };
    const cases = [
      [
        'en',
        'this disk (48.16 GB free) holds about 1.2 days (estimated from the nominal bit rate)',
        'Suggested: keep 1 day (leaves',
      ],
      [
        'fr',
        'ce disque (48,16 Go libres) contient environ 1,2 jour (estimé d’après le débit nominal)',
        'Conseil : conserver 1 jour (laisse',
      ],
    ];
    for (const [lang, line, recommendation] of cases) {
      const hub = await openCard(browser(), lumetraState({ ...CAM, storage }), {
        storage: { 'quillory-hub-lang': lang },
      });
      st.after(() => hub.close());
      // The languages' own spaces (French puts a narrow no-break one before its units) read as spaces.
      const shown = async (sel) => (await hub.text(sel)).replace(/\s/g, ' ');
      assert.ok((await shown('#lmEstimate')).endsWith(line), lang + ': ' + (await shown('#lmEstimate')));
      assert.ok((await shown('#lmRecommend')).startsWith(recommendation), lang + ': ' + (await shown('#lmRecommend')));
    }
  });

  await t.test('the recommendation button saves the suggested retention and says so', async (st) => {
    const storage = { freeBytes: 100 * GIB, estDaysBySpace: 9, recommendedRingHours: 100 };
    const hub = await openCard(browser(), lumetraState({ ...CAM, storage }), {
      replies: { cmd_save_lumetra_settings: ok(null) },
    });
    st.after(() => hub.close());
    const { page } = hub;
    await page.click('#camerasBlock .block-toggle');
    // The edge block shows what is kept, not a choice that was never saved.
    assert.equal(await hub.text('#edgeRetention'), '3 天');
    await page.click('#lmUseRecommend');
    await hub.waitForCall('cmd_save_lumetra_settings');
    const saved = (await hub.calls()).find((c) => c.cmd === 'cmd_save_lumetra_settings');
    assert.equal(saved.args.ringHours, 100);
    await hub.waitFor(() => document.querySelector('.toast-success'));
    assert.deepEqual(await toastTexts(page, 'success'), [zh['lm.saved']]);
  });

  await t.test('warnings follow the figures and the fields', async (st) => {
    const hub = await openCard(browser(), lumetraState());
    st.after(() => hub.close());
    const { page } = hub;
    await openPane(hub);
    const warnings = () =>
      page.evaluate(() => [...document.querySelectorAll('#lmWarnings > div')].map((d) => d.textContent));
    const full = zh['lm.warnFull'];
    const space = (d) => zh['lm.warnSpace'].replace('{d}', d);
    const cap = (d) => zh['lm.warnCap'].replace('{d}', d);
    const base = {
      freeBytes: 300 * GIB,
      estDaysBySpace: 20,
      estDaysByCap: 2.1,
      bytesPerHour: 0.5 * GIB,
      ringHours: 72,
      diskCapGb: 50,
    };
    // 72 h at 0.5 GiB/h is 36 GiB: within the free space and the 50 GB cap.
    const cases = [
      [{}, []],
      [{ capNearlyFull: true }, [full]],
      [{ retentionUnreachable: true }, [space('20')]],
      [{ retentionUnreachable: true, freeBytes: null }, []],
      [{ freeBytes: 30 * GIB }, [space('20')]],
      [{ estDaysBySpace: 0.5 }, [space('不到 1')]],
      [{ estDaysBySpace: 0.5, bytesPerHour: 0 }, []],
      [{ retentionUnreachableCap: true }, [cap('2.1')]],
      [{ diskCapGb: 30 }, [cap('2.1')]],
      [{ diskCapGb: 30, capNearlyFull: true }, [full]],
      [{ capNearlyFull: true, freeBytes: 30 * GIB }, [full, space('20')]],
      [{ diskCapGb: 30, freeBytes: 30 * GIB }, [space('20')]],
    ];
    for (const [extra, expected] of cases) {
      await redraw(hub, lumetraState({ ...CAM, storage: { ...base, ...extra } }));
      assert.deepEqual(await warnings(), expected, JSON.stringify(extra));
    }
    // Without a camera, or with the recorder off, nothing would be recorded: no warning.
    for (const state of [{}, { ...CAM, enabled: false }]) {
      await redraw(
        hub,
        lumetraState({ ...state, storage: { ...base, retentionUnreachable: true, capNearlyFull: true } }),
      );
      assert.deepEqual(await warnings(), [], JSON.stringify(state));
    }

    // Edits of the fields recompute them.
    await redraw(hub, lumetraState({ ...CAM, storage: base }));
    await page.fill('#lmCapGb', '30');
    assert.deepEqual(await warnings(), [cap('2.1')]);
    // An empty cap field falls back to the state's cap.
    await page.fill('#lmCapGb', '');
    assert.deepEqual(await warnings(), []);
    await page.selectOption('#lmRetention', '168');
    assert.deepEqual(await warnings(), [cap('2.1')]);
    await page.fill('#lmCapGb', '1000');
    assert.deepEqual(await warnings(), []);
    await page.selectOption('#lmRetention', '720');
    assert.deepEqual(await warnings(), [space('20')]);
  });

  await t.test('sizes, last segment, summary and the folder button', async (st) => {
    const lastSegmentAt = '2026-03-02T08:30:00+00:00';
    const hub = await openCard(
      browser(),
      lumetraState({ ...CAM, status: { diskUsedBytes: 1023, diskCapBytes: 1536, pendingSegments: 3, lastSegmentAt } }),
      { replies: { cmd_open_lumetra_folder: fail('打开文件夹失败：xdg-open 不可用') } },
    );
    st.after(() => hub.close());
    const { page } = hub;
    assert.equal(await hub.text('#lmDiskUse'), '1,023 B / 1.5 kB');
    assert.equal(await hub.text('#camerasSum'), '· 1,023 B / 1.5 kB · 待同步 3 段');
    const local = await page.evaluate((at) => {
      const d = new Date(at);
      const p = (n) => String(n).padStart(2, '0');
      return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
    }, lastSegmentAt);
    assert.equal(await hub.text('#lmLastSegment'), local);
    await redraw(
      hub,
      lumetraState({
        ...CAM,
        status: { diskUsedBytes: 1.5 * 1048576, diskCapBytes: 2 * GIB, pendingSegments: 0, lastSegmentAt: null },
      }),
    );
    assert.equal(await hub.text('#lmDiskUse'), '1.5 MB / 2.00 GB');
    assert.equal(await hub.text('#camerasSum'), '· 1.5 MB / 2.00 GB');
    // No camera: no recording to size in the block's head.
    await redraw(hub, lumetraState({ status: { diskUsedBytes: 0, diskCapBytes: 100 * GIB } }));
    assert.equal(await hub.text('#camerasSum'), '');
    assert.equal(await hub.text('#lmLastSegment'), '—');
    // Nor a folder or an estimate for recordings that cannot be made.
    assert.equal(await page.evaluate(() => document.getElementById('lmStorage').hidden), true);

    await redraw(hub, lumetraState(CAM));
    await page.click('#camerasBlock .block-toggle');
    await page.click('#lmOpenFolder');
    await hub.waitFor(() => document.querySelector('.toast-error'));
    assert.deepEqual(await toastTexts(page, 'error'), ['打开文件夹失败：xdg-open 不可用']);
  });
});

test('a tour of the card and the pane raises no policy violation and no page error', async (t) => {
  const state = lumetraState({
    device: deskCam.id,
    hasRtspSecret: true,
    deviceModes: [{ width: 1920, height: 1080, fps_max: 30, pixel_format: 'mjpeg' }],
    discoveredDevices: [deskCam, sideCam],
    status: { cameraAccess: 'denied', diskUsedBytes: GIB, pendingSegments: 2 },
    storage: {
      freeBytes: 10 * GIB,
      estDaysBySpace: 0.5,
      bytesPerHour: GIB,
      recommendedRingHours: 10,
      capNearlyFull: true,
    },
  });
  const hub = await openCard(browser(), state, {
    permissions: ['clipboard-read', 'clipboard-write'],
    initScripts: [
      () => {
        window.__violations = [];
        document.addEventListener('securitypolicyviolation', (e) =>
          window.__violations.push(e.violatedDirective + ' ' + e.blockedURI),
        );
      },
    ],
    replies: {
      cmd_open_camera_privacy_settings: ok(null),
      cmd_open_lumetra_folder: ok(null),
      cmd_save_lumetra_settings: ok(null),
    },
  });
  t.after(() => hub.close());
  const { page } = hub;
  await page.click('#camerasBlock .block-toggle');
  await page.click('#lmOpenPrivacy');
  await page.click('#lmOpenFolder');
  await page.click('#lmUseRecommend');
  await page.click('#cameraList .camera-row:nth-child(2) button');
  await page.click('#lmCopyId');
  await page.selectOption('#lmResolution', '1920x1080');
  await page.selectOption('#lmSourceType', 'rtsp');
  await page.selectOption('#lmSourceType', 'uvc');
  await page.fill('#lmCapGb', '20');
  await page.click('#lmSave');
  await hub.waitFor(() => document.getElementById('addDeviceDialog').hidden);
  await page.click('#edgeBlock .block-toggle');
  await hub.waitFor(allAnswered);
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(hub.pageErrors, []);
  assert.equal(new URL(page.url()).pathname, '/index.html');
});
