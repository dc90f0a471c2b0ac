// The update card, its banners and the release-notes dialog, driven by sequences of status
// snapshots on the fake clock (one poll every 3 s).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { REPO, useBrowser, openPage, ok, fail, hold, loadDictionary, CLOCK_START } = require('./harness');

const browser = useBrowser();
const zh = loadDictionary().HUB_I18N.zh;
const CURRENT = '0.2.33';
const MiB = 1048576;
const MARKUP = '<img src=x onerror="window.__ran=1"><b>b</b>';

// The status record as the program writes it: every key present, absent values null.
const status = (extra) => ({
  currentVersion: CURRENT,
  autoUpdate: true,
  pendingInstall: null,
  availableUpdate: null,
  rollback: { available: false, version: null, reason: null },
  dismissedVersion: null,
  printBusy: false,
  pendingHealth: null,
  autoUpdatedTo: null,
  autoUpdatedNotes: null,
  autoUpdatedOrigin: null,
  remoteUpgrade: null,
  lastInstallFailure: null,
  checkBlocked: null,
  lastCheckError: null,
  ...extra,
});
const offer = (version, notes = null) => ({
  available: true,
  currentVersion: CURRENT,
  version,
  notes,
  publishedAt: null,
});
const pending = (phase, extra) => ({
  version: '0.3.0',
  phase,
  secondsLeft: 0,
  postponesLeft: 0,
  downloadedBytes: 0,
  totalBytes: null,
  postponeReason: null,
  resumeAt: null,
  ...extra,
});
const remote = (extra) => ({
  command_id: 'cmd-1',
  kind: 'upgrade',
  target_version: '0.3.0',
  origin: 'platform',
  stage: 'acked',
  detail: null,
  ...extra,
});
const noRollback = { available: false, version: null, reason: null };

// A normal start whose update status answers the snapshots in turn (the last one repeats).
async function openCard(snapshots, { replies = {}, clock = true } = {}) {
  const hub = await openPage(browser(), {
    clock,
    replies: {
      cmd_get_update_status: snapshots.map((s) => ok(s)),
      cmd_get_update_settings: ok({ settingsV: 1, autoUpdate: true, confirmBeforeInstall: false }),
      cmd_get_rollback_info: ok(noRollback),
      cmd_get_boot_notice: ok(null),
      ...replies,
    },
  });
  await hub.waitForCall('cmd_get_update_status');
  await settled(hub);
  return hub;
}

// Every call made so far has its answer (drawing happens in the same turn).
const settled = (hub) =>
  hub.waitFor(
    () => window.__bridgeStandIn.log.every((e) => e.settled !== null),
    undefined,
    undefined,
    'every call answered',
  );

const callsOf = async (hub, cmd) => (await hub.calls()).filter((c) => c.cmd === cmd);

// The next 3 s poll, drawn.
async function nextPoll(hub) {
  const before = (await callsOf(hub, 'cmd_get_update_status')).length;
  await hub.page.clock.runFor(3000);
  await hub.waitForCall('cmd_get_update_status', before + 1);
  await hub.waitFor(
    () => window.__bridgeStandIn.log.every((e) => e.cmd !== 'cmd_get_update_status' || e.settled !== null),
    undefined,
    undefined,
    'the poll answered',
  );
}

const toasts = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('.toast')].map((n) => [n.className.replace('toast ', ''), n.textContent]),
  );

// Shown by the element's own flag (the card's body is hidden while the block is closed).
const shown = (page, id) => page.evaluate((i) => !document.getElementById(i).hidden, id);
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

const INSTALL_BUTTONS = ['updInstall', 'updBannerInstall', 'updPostponedInstall', 'updHeadInstall'];
const disabledButtons = (page) =>
  page.evaluate((ids) => ids.filter((i) => document.getElementById(i).disabled), INSTALL_BUTTONS);

async function openBlock(page) {
  if (!(await page.evaluate(() => document.getElementById('updateBlock').classList.contains('open'))))
    await page.click('#updateBlock .block-toggle');
}

test('pending install, header summary, dot and header button follow each snapshot', async (t) => {
  // The page's clock stands at CLOCK_START at the first poll and moves 3 s per poll.
  const startSec = Date.parse(CLOCK_START) / 1000;
  const rows = [
    {
      label: 'downloading with a total',
      install: pending('downloading', { downloadedBytes: 2.5 * MiB, totalBytes: 10 * MiB }),
      bar: ['25%', '正在下载更新… 2.5 / 10.0 MB'],
      summary: '正在下载 0.3.0',
      head: ['正在下载 0.3.0', true],
    },
    {
      label: 'downloading without a total',
      install: pending('downloading', { downloadedBytes: 5 * MiB }),
      bar: ['30%', '正在下载更新…'],
      summary: '正在下载 0.3.0',
      head: ['正在下载 0.3.0', true],
    },
    {
      label: 'waiting for confirmation, reminder in ten minutes',
      install: (i) => pending('postponed', { postponeReason: 'awaiting_confirm', resumeAt: startSec + 3 * i + 600 }),
      postponed: ['已下载，等你确认后安装（v0.3.0）', 10],
      summary: '0.3.0 待确认',
      head: ['立即更新', false],
    },
    {
      label: 'postponed for printing, reminder in 20 s counts as one minute',
      install: (i) => pending('postponed', { postponeReason: 'print_busy', resumeAt: startSec + 3 * i + 20 }),
      postponed: ['更新已推迟：刚才有打印任务，先不装（v0.3.0）', 1],
      summary: '0.3.0 已推迟',
      head: ['立即更新', false],
    },
    {
      label: 'postponed by the user, reminder passed',
      install: (i) => pending('postponed', { postponeReason: 'user', resumeAt: startSec + 3 * i - 30 }),
      postponed: ['更新已推迟：你选择了稍后再装（v0.3.0）', 'overdue'],
      summary: '0.3.0 已推迟',
      head: ['立即更新', false],
    },
    {
      label: 'postponed for another reason, no reminder',
      install: pending('postponed', { postponeReason: 'something_new' }),
      postponed: ['更新已推迟：刚才有打印任务，先不装（v0.3.0）', ''],
      summary: '0.3.0 已推迟',
      head: ['立即更新', false],
    },
    {
      label: 'installing',
      install: pending('installing'),
      result: '正在安装更新，马上重启…',
      summary: '正在安装 0.3.0',
      head: null,
    },
    {
      label: 'nothing pending, a newer version offered',
      available: offer('0.3.0'),
      summary: '有新版 0.3.0',
      head: ['立即更新', false],
    },
    // "Up to date" only after a check of this run that found nothing newer.
    {
      label: 'up to date',
      available: { available: false, currentVersion: CURRENT, version: null, notes: null, publishedAt: null },
      summary: '已是最新',
      dot: 'dot-ok',
      head: null,
    },
    { label: 'not checked yet', summary: '还没检查过', dot: 'dot-off', head: null },
    {
      label: 'the last check failed',
      extra: { lastCheckError: 'check_failed' },
      summary: '上次检查没成功',
      dot: 'dot-warn',
      head: null,
    },
    {
      label: 'no check can run',
      extra: { checkBlocked: 'no_update_key', lastCheckError: 'check_blocked' },
      summary: '无法检查更新',
      dot: 'dot-off',
      head: null,
    },
  ];
  const snapshots = rows.map((row, i) =>
    status({
      pendingInstall: typeof row.install === 'function' ? row.install(i) : row.install || null,
      availableUpdate: row.available || null,
      ...(row.extra || {}),
    }),
  );
  const hub = await openCard(snapshots);
  t.after(() => hub.close());
  const { page } = hub;
  for (const [i, row] of rows.entries()) {
    if (i > 0) await nextPoll(hub);
    const seen = await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const sum = $('updSum');
      return {
        current: $('updCurrent').textContent,
        bar: $('updProgress').hidden ? null : [$('updProgressFill').style.width, $('updProgressText').textContent],
        postponed: $('updPostponed').hidden
          ? null
          : [$('updPostponedText').textContent, $('updPostponedWhen').textContent],
        result: $('updResult').textContent,
        summary: sum.textContent,
        dot: sum.querySelector('.dot').className,
        head: $('updHeadInstall').hidden ? null : [$('updHeadInstall').textContent, $('updHeadInstall').disabled],
        now: Date.now(),
      };
    });
    assert.equal(seen.current, 'v' + CURRENT, row.label);
    assert.deepEqual(seen.bar, row.bar || null, row.label);
    if (row.postponed) {
      const [reason, when] = row.postponed;
      assert.equal(seen.postponed[0], reason, row.label);
      if (typeof when === 'number') {
        const at = snapshots[i].pendingInstall.resumeAt * 1000;
        const local = await page.evaluate((ms) => new Date(ms).toTimeString().slice(0, 5), at);
        assert.equal(
          seen.postponed[1],
          `下次提醒：约 ${when} 分钟后（${local}），不想等可以点下面的立即更新。`,
          row.label,
        );
      } else if (when === 'overdue') {
        assert.equal(seen.postponed[1], zh['update.postponedOverdue'], row.label);
      } else {
        assert.equal(seen.postponed[1], when, row.label);
      }
    } else {
      assert.equal(seen.postponed, null, row.label);
    }
    if (row.result) assert.equal(seen.result, row.result, row.label);
    assert.equal(seen.summary, `v${CURRENT} · ${row.summary}`, row.label);
    assert.match(seen.dot, new RegExp('\\b' + (row.dot || 'dot-warn') + '\\b'), row.label);
    assert.deepEqual(seen.head, row.head, row.label);
  }

  // The header button belongs to the collapsed card only.
  await hub.reply('cmd_get_update_status', ok(status({ availableUpdate: offer('0.3.0') })));
  await nextPoll(hub);
  assert.equal(await shown(page, 'updHeadInstall'), true);
  await page.click('#updateBlock .block-toggle');
  assert.equal(await shown(page, 'updHeadInstall'), false);
  await page.click('#updateBlock .block-toggle');
  assert.equal(await shown(page, 'updHeadInstall'), true);
  assert.deepEqual(hub.pageErrors, []);
});

test('new-version banner and red dot', async (t) => {
  await t.test('a closed version never comes back; the red dot stays until the update is installed', async (st) => {
    const offered = status({ availableUpdate: offer('0.3.0', '修复了打印') });
    const hub = await openCard(
      [
        offered,
        offered, // the program has not stored the dismissal yet
        status({ availableUpdate: offer('0.3.0'), dismissedVersion: '0.3.0' }),
        status({ availableUpdate: offer('0.3.0'), dismissedVersion: '0.3.0', pendingInstall: pending('installing') }),
        status({ currentVersion: '0.3.0', dismissedVersion: '0.3.0' }),
      ],
      { replies: { cmd_dismiss_update_banner: ok(null) } },
    );
    st.after(() => hub.close());
    const { page } = hub;
    const look = () => Promise.all([shown(page, 'updBanner'), shown(page, 'updRedDot')]);
    assert.deepEqual(await look(), [true, false]);
    assert.equal(await text(page, 'updBannerTitle'), '有新版本 0.3.0 可用');
    assert.equal(await text(page, 'updBannerNotes'), '修复了打印');

    await page.click('#updBannerClose');
    assert.deepEqual(await look(), [false, true]);
    await hub.waitForCall('cmd_dismiss_update_banner');
    assert.deepEqual(
      (await callsOf(hub, 'cmd_dismiss_update_banner')).map((c) => c.args),
      [{ version: '0.3.0' }],
    );
    await nextPoll(hub);
    assert.deepEqual(await look(), [false, true], 'after a poll that does not know of the close');
    await nextPoll(hub);
    assert.deepEqual(await look(), [false, true], 'stored dismissal');
    await nextPoll(hub);
    assert.deepEqual(await look(), [false, false], 'installing');
    await nextPoll(hub);
    assert.deepEqual(await look(), [false, false], 'installed');
    assert.deepEqual(await toasts(page), []);
  });

  await t.test(
    'a stored dismissal shows only the dot; a newer version brings the banner back; a failed close says so',
    async (st) => {
      const hub = await openCard(
        [
          status({ availableUpdate: offer('0.3.0'), dismissedVersion: '0.3.0' }),
          status({ availableUpdate: offer('0.3.1'), dismissedVersion: '0.3.0' }),
        ],
        { replies: { cmd_dismiss_update_banner: fail('写不进状态文件') } },
      );
      st.after(() => hub.close());
      const { page } = hub;
      assert.deepEqual([await shown(page, 'updBanner'), await shown(page, 'updRedDot')], [false, true]);
      await nextPoll(hub);
      assert.deepEqual([await shown(page, 'updBanner'), await shown(page, 'updRedDot')], [true, false]);
      assert.equal(await text(page, 'updBannerTitle'), '有新版本 0.3.1 可用');
      await page.click('#updBannerClose');
      await hub.waitFor(() => document.querySelector('.toast-error'));
      assert.deepEqual(await toasts(page), [['toast-error', '关闭提醒失败：写不进状态文件']]);
      assert.deepEqual([await shown(page, 'updBanner'), await shown(page, 'updRedDot')], [false, true]);
    },
  );
});

test('notes are clamped by their text and drawn as text', async (t) => {
  const line70 = '新'.repeat(70);
  const rows = [
    ['141 characters', 'a'.repeat(141), true],
    ['140 characters', 'b'.repeat(140), false],
    ['140 characters on two lines', line70 + '\n' + '新'.repeat(69), false],
    ['three short lines', '一\n二\n三', true],
    ['markup', MARKUP, false],
  ];
  const snapshots = rows.map(([, notes], i) => status({ availableUpdate: offer('0.3.' + i, notes) }));
  const hub = await openCard(snapshots);
  t.after(() => hub.close());
  const { page } = hub;
  const notes = () =>
    page.evaluate(() => ({
      text: document.getElementById('updBannerNotes').textContent,
      clamped: document.getElementById('updBannerNotes').classList.contains('clamp-2'),
      toggle: document.getElementById('updBannerNotesToggle').hidden
        ? null
        : document.getElementById('updBannerNotesToggle').textContent,
    }));
  for (const [i, [label, body, clamped]] of rows.entries()) {
    if (i > 0) await nextPoll(hub);
    const seen = await notes();
    assert.deepEqual(seen, { text: body, clamped, toggle: clamped ? '展开' : null }, label);
    if (!clamped) continue;
    await page.click('#updBannerNotesToggle');
    assert.deepEqual(await notes(), { text: body, clamped: false, toggle: '收起' }, label + ' expanded');
    // The same version stays expanded across polls; the next row's version collapses it.
    if (i === 0) {
      await hub.reply('cmd_get_update_status', [ok(snapshots[0]), ...snapshots.slice(1).map((s) => ok(s))]);
      await nextPoll(hub);
      assert.deepEqual(await notes(), { text: body, clamped: false, toggle: '收起' }, label + ' after a poll');
    }
  }
  // Markup in every notes box and in the card's texts stays text.
  await hub.reply(
    'cmd_get_update_status',
    ok(
      status({
        currentVersion: MARKUP,
        availableUpdate: offer('0.9.0', MARKUP),
        autoUpdatedTo: MARKUP,
        autoUpdatedNotes: MARKUP,
        pendingHealth: {
          version: MARKUP,
          fromVersion: MARKUP,
          bootAttempts: 1,
          wsOk: true,
          cloudOk: true,
          configOk: true,
        },
        lastInstallFailure: { version: MARKUP, code: MARKUP, error: MARKUP, at: '' },
        remoteUpgrade: remote({ origin: MARKUP, stage: MARKUP, target_version: MARKUP }),
        rollback: { available: false, version: null, reason: MARKUP },
      }),
    ),
  );
  await nextPoll(hub);
  for (const id of [
    'updBannerNotes',
    'updNotes',
    'updAutoNotes',
    'updHealthText',
    'updLastFailure',
    'updRemote',
    'updSum',
  ]) {
    assert.ok((await text(page, id)).includes(MARKUP), id);
  }
  // The hub's own reason sentence is for its log: the line is the page's.
  assert.equal(await text(page, 'updRollbackInfo'), zh['update.rollbackNone']);
  assert.deepEqual(
    await page.evaluate(() => [document.querySelectorAll('img[src="x"], b').length, window.__ran === 1]),
    [0, false],
  );
  assert.deepEqual(hub.pageErrors, []);
});

test('print-busy blocks the install buttons; a manual install confirms and reports its outcome', async (t) => {
  const busy = status({ availableUpdate: offer('0.3.0'), printBusy: true });
  const idle = status({ availableUpdate: offer('0.3.0') });
  const hub = await openCard([busy, idle], {
    replies: { cmd_download_and_install_update: [hold(), ok('superseded'), fail('安装包签名不对')] },
  });
  t.after(() => hub.close());
  const { page } = hub;
  assert.deepEqual(await disabledButtons(page), INSTALL_BUTTONS);
  assert.deepEqual([await shown(page, 'updBusy'), await shown(page, 'updBannerBusy')], [true, true]);
  assert.equal(await text(page, 'updBusy'), '有打印任务进行中，完成后再更新');
  assert.equal(await text(page, 'updResult'), '发现新版本 0.3.0，可以更新了');
  await page.click('#updBannerInstall', { force: true });
  assert.equal(await shown(page, 'confirmDialog'), false);

  await nextPoll(hub);
  assert.deepEqual(await disabledButtons(page), []);
  assert.deepEqual([await shown(page, 'updBusy'), await shown(page, 'updBannerBusy')], [false, false]);

  // Cancelled: nothing is installed.
  await page.click('#updBannerInstall');
  assert.equal(await text(page, 'confirmMessage'), zh['update.installConfirm']);
  await page.click('#confirmCancel');
  await openBlock(page);
  await page.click('#updInstall');
  await page.click('#confirmOk');
  await hub.waitForCall('cmd_download_and_install_update');
  assert.equal((await callsOf(hub, 'cmd_download_and_install_update')).length, 1);
  assert.deepEqual(await disabledButtons(page), INSTALL_BUTTONS);
  assert.equal(await page.isDisabled('#updCheck'), true);
  assert.deepEqual(
    [
      await shown(page, 'updProgress'),
      await page.evaluate(() => document.getElementById('updProgressFill').style.width),
    ],
    [true, '0%'],
  );
  // While it runs, an idle snapshot leaves the buttons to the install.
  await nextPoll(hub);
  assert.deepEqual(await disabledButtons(page), INSTALL_BUTTONS);

  await hub.release('cmd_download_and_install_update', ok('deferred'));
  await hub.waitFor(() => !document.getElementById('updCheck').disabled);
  assert.equal(await text(page, 'updResult'), '刚才有打印任务，更新已推迟，等打印空闲时再装');
  assert.equal(await shown(page, 'updProgress'), false);
  assert.deepEqual(await disabledButtons(page), []);

  await page.click('#updInstall');
  await page.click('#confirmOk');
  await hub.waitForCall('cmd_download_and_install_update', 2);
  await hub.waitFor((want) => document.getElementById('updResult').textContent === want, zh['update.superseded']);
  assert.deepEqual(await disabledButtons(page), []);

  await page.click('#updInstall');
  await page.click('#confirmOk');
  await hub.waitFor(() => document.querySelector('.toast-error'));
  assert.deepEqual(await toasts(page), [['toast-error', '更新没装上：安装包签名不对']]);
  assert.equal(await shown(page, 'updProgress'), false);
  assert.deepEqual(await disabledButtons(page), []);
  assert.equal(await page.isDisabled('#updCheck'), false);
});

test('update settings', async (t) => {
  const switches = (page) =>
    page.evaluate(() =>
      ['updFullAuto', 'updConfirm'].map((id) => [
        document.getElementById(id).checked,
        document.getElementById(id).disabled,
      ]),
    );

  await t.test(
    'the confirm switch is usable only with full-automatic on; a failed save reverts the switch',
    async (st) => {
      const hub = await openCard([status()], {
        clock: false,
        replies: {
          cmd_get_update_settings: ok({ settingsV: 1, autoUpdate: false, confirmBeforeInstall: true }),
          cmd_set_update_settings: [ok(null), fail('磁盘已满')],
          cmd_set_confirm_before_install: fail('磁盘已满'),
        },
      });
      st.after(() => hub.close());
      const { page } = hub;
      await hub.waitForCall('cmd_get_update_settings');
      await settled(hub);
      // Disabled, keeping its stored value.
      assert.deepEqual(await switches(page), [
        [false, false],
        [true, true],
      ]);
      await openBlock(page);
      await page.click('#updFullAuto + .slider');
      await hub.waitForCall('cmd_set_update_settings');
      await settled(hub);
      assert.deepEqual(await switches(page), [
        [true, false],
        [true, false],
      ]);
      await page.click('#updConfirm + .slider');
      await hub.waitFor(() => document.querySelector('.toast-error'));
      assert.deepEqual(await switches(page), [
        [true, false],
        [true, false],
      ]);
      await page.click('#updFullAuto + .slider');
      await hub.waitForCall('cmd_set_update_settings', 2);
      await settled(hub);
      assert.deepEqual(await switches(page), [
        [true, false],
        [true, false],
      ]);
      assert.deepEqual(
        (await callsOf(hub, 'cmd_set_update_settings')).map((c) => c.args),
        [{ autoUpdate: true }, { autoUpdate: false }],
      );
      assert.deepEqual(
        (await callsOf(hub, 'cmd_set_confirm_before_install')).map((c) => c.args),
        [{ enabled: false }],
      );
      assert.deepEqual(await toasts(page), [
        ['toast-error', '保存设置失败：磁盘已满'],
        ['toast-error', '保存设置失败：磁盘已满'],
      ]);
    },
  );

  await t.test('unreadable settings: full-automatic on, confirm off', async (st) => {
    const hub = await openCard([status()], {
      clock: false,
      replies: { cmd_get_update_settings: fail('command cmd_get_update_settings not found') },
    });
    st.after(() => hub.close());
    await hub.waitForCall('cmd_get_update_settings');
    await settled(hub);
    assert.deepEqual(await switches(hub.page), [
      [true, false],
      [false, false],
    ]);
    assert.deepEqual(await toasts(hub.page), []);
  });
});

test('health warning, last install failure, remote upgrade and the auto-updated notice', async (t) => {
  const failure = { version: '0.2.40', code: 'install_failed', error: 'dpkg 退出码 1', at: '2026-03-01 10:00:00' };
  const health = { version: '0.3.0', fromVersion: null, wsOk: false, cloudOk: true, configOk: false };
  const remotes = [
    [
      remote({ origin: 'moon_base', stage: 'warping' }),
      '远程升级进行中：由moon_base发起，目标版本 0.3.0，当前阶段：warping',
    ],
    [
      remote({ origin: 'tenant', stage: 'health_check', detail: 'macos_manual_install_required' }),
      '远程升级进行中：由企业管理员发起，目标版本 0.3.0，当前阶段：运行确认中（这台电脑需要手动安装新版本）',
    ],
    [remote({ origin: null, stage: null }), '远程升级进行中：由未知来源发起，目标版本 0.3.0，当前阶段：未知'],
    [
      remote({ origin: 'system_floor', stage: 'rolled_back' }),
      '远程升级进行中：由系统最低版本要求发起，目标版本 0.3.0，当前阶段：已回滚',
    ],
    [remote({ command_id: '' }), null],
  ];
  const snapshots = remotes.map(([r]) =>
    status({
      pendingHealth: health,
      lastInstallFailure: failure,
      remoteUpgrade: r,
      autoUpdatedTo: '0.2.33',
      autoUpdatedNotes: '打印更快了',
    }),
  );
  snapshots.push(status({ autoUpdatedTo: '0.2.33' }));
  const hub = await openCard(snapshots, {
    replies: { cmd_clear_auto_update_notice: [ok(null), fail('状态文件被占用')] },
  });
  t.after(() => hub.close());
  const { page } = hub;
  assert.equal(
    await text(page, 'updHealthText'),
    '新版本 0.3.0 正在确认运行是否稳定（已启动 0 次）。如果 Hub 有哪里不对劲，可以回滚到 —。',
  );
  assert.equal(await text(page, 'updHealthDetail'), '打印服务没有正常启动 · 本机配置读取异常');
  assert.deepEqual(
    [await text(page, 'updAutoText'), await text(page, 'updAutoNotes')],
    ['已自动更新到 0.2.33', '打印更快了'],
  );
  for (const [i, [, line]] of remotes.entries()) {
    if (i > 0) await nextPoll(hub);
    assert.equal(
      await text(page, 'updLastFailure'),
      '上次更新没装上（目标版本 0.2.40，install_failed）：dpkg 退出码 1',
      `poll ${i}`,
    );
    assert.equal(await shown(page, 'updRemote'), line !== null, `poll ${i}`);
    if (line !== null) assert.equal(await text(page, 'updRemote'), line);
    if (i === 1) {
      // Closing the notice hides it for the rest of the page life, whatever the snapshots say.
      await page.click('#updAutoClose');
      assert.equal(await shown(page, 'updAutoNotice'), false);
      await hub.waitForCall('cmd_clear_auto_update_notice');
    }
  }
  assert.equal(await shown(page, 'updAutoNotice'), false);
  await nextPoll(hub);
  assert.deepEqual(
    [await shown(page, 'updHealth'), await shown(page, 'updLastFailure'), await shown(page, 'updRemote')],
    [false, false, false],
  );
  assert.equal(await shown(page, 'updAutoNotice'), false);
  assert.deepEqual(await toasts(page), []);

  await t.test('a notice from a remote upgrade, and a failed close', async (st) => {
    const other = await openCard([status({ autoUpdatedTo: '0.3.0', autoUpdatedOrigin: 'tenant' })], {
      clock: false,
      replies: { cmd_clear_auto_update_notice: fail('状态文件被占用') },
    });
    st.after(() => other.close());
    assert.equal(await text(other.page, 'updAutoText'), '已由远程升级到 0.3.0');
    await other.page.click('#updAutoClose');
    await other.waitFor(() => document.querySelector('.toast-error'));
    assert.deepEqual(await toasts(other.page), [['toast-error', '关闭提醒失败：状态文件被占用']]);
    assert.equal(await shown(other.page, 'updAutoNotice'), false);
  });
});

test('rollback', async (t) => {
  const rows = [
    // The hub's reason is its own sentence, for its log: the page says it in its language.
    [
      'unavailable with a reason',
      ok({ available: false, version: null, reason: '还没有上一版本的信息（联网检查一次更新后即可用）' }),
      ['toast-info', zh['update.rollbackNone']],
    ],
    ['unavailable without a reason', ok(noRollback), ['toast-info', zh['update.rollbackNone']]],
    ['information unreadable', fail('读不到状态'), ['toast-error', '回滚失败：读不到状态']],
  ];
  for (const [label, info, toast] of rows) {
    await t.test(label, async (st) => {
      const hub = await openCard(
        [
          status({
            pendingHealth: {
              version: '0.3.0',
              fromVersion: '0.2.30',
              bootAttempts: 2,
              wsOk: true,
              cloudOk: true,
              configOk: true,
            },
          }),
        ],
        {
          clock: false,
          replies: { cmd_get_rollback_info: [ok(noRollback), info] },
        },
      );
      st.after(() => hub.close());
      const { page } = hub;
      await openBlock(page);
      assert.equal(await page.isDisabled('#updRollback'), true);
      await page.click('#updHealthRollback');
      await hub.waitFor(() => document.querySelector('.toast'));
      assert.deepEqual(await toasts(page), [toast]);
      assert.equal(await shown(page, 'confirmDialog'), false);
      assert.deepEqual(await callsOf(hub, 'cmd_do_rollback'), []);
    });
  }

  await t.test('available: confirm, both buttons disabled while it runs, a failure gives them back', async (st) => {
    const ready = { available: true, version: '0.2.30', reason: null };
    const hub = await openCard(
      [
        status({
          rollback: ready,
          pendingHealth: {
            version: '0.3.0',
            fromVersion: '0.2.30',
            bootAttempts: 2,
            wsOk: true,
            cloudOk: true,
            configOk: true,
          },
        }),
      ],
      {
        clock: false,
        replies: { cmd_get_rollback_info: ok(ready), cmd_do_rollback: hold() },
      },
    );
    st.after(() => hub.close());
    const { page } = hub;
    await openBlock(page);
    assert.equal(await text(page, 'updRollbackInfo'), '可回滚到 0.2.30');
    assert.equal(
      await text(page, 'updHealthText'),
      '新版本 0.3.0 正在确认运行是否稳定（已启动 2 次）。如果 Hub 有哪里不对劲，可以回滚到 0.2.30。',
    );
    await page.click('#updRollback');
    await page.waitForSelector('#confirmDialog:not([hidden])');
    assert.equal(await text(page, 'confirmMessage'), '回滚到 0.2.30 吗？回滚时 Hub 会重启一次。');
    await page.click('#confirmCancel');
    assert.deepEqual(await callsOf(hub, 'cmd_do_rollback'), []);
    await page.click('#updRollback');
    await page.waitForSelector('#confirmDialog:not([hidden])');
    await page.click('#confirmOk');
    await hub.waitForCall('cmd_do_rollback');
    assert.deepEqual(
      [await page.isDisabled('#updRollback'), await page.isDisabled('#updHealthRollback')],
      [true, true],
    );
    await hub.release('cmd_do_rollback', fail('下载上一版本安装包失败'));
    await hub.waitFor(() => document.querySelector('.toast-error'));
    assert.deepEqual(await toasts(page), [['toast-error', '回滚失败：下载上一版本安装包失败']]);
    assert.deepEqual(
      [await page.isDisabled('#updRollback'), await page.isDisabled('#updHealthRollback')],
      [false, false],
    );
  });
});

test('checking for updates', async (t) => {
  const hub = await openCard([status()], {
    clock: false,
    replies: {
      cmd_check_update: [
        hold(),
        ok({ available: false, currentVersion: CURRENT, version: null, notes: null, publishedAt: null }),
        fail('检查更新失败，请确认网络通畅后重试。（Could not fetch a valid release JSON from the remote）'),
        fail('更新服务没准备好：no update public key is configured'),
      ],
    },
  });
  t.after(() => hub.close());
  const { page } = hub;
  await openBlock(page);
  assert.equal(await text(page, 'updCheck'), '检查更新');
  await page.click('#updCheck');
  await hub.waitForCall('cmd_check_update');
  assert.deepEqual([await text(page, 'updCheck'), await page.isDisabled('#updCheck')], ['检查中…', true]);
  const infoReads = (await callsOf(hub, 'cmd_get_rollback_info')).length;
  await hub.reply('cmd_get_rollback_info', ok({ available: true, version: '0.2.30', reason: null }));
  await hub.release(
    'cmd_check_update',
    ok({
      available: true,
      currentVersion: CURRENT,
      version: '0.3.0',
      notes: '新功能',
      publishedAt: '2026-03-01 8:00:00.0 +00:00:00',
    }),
  );
  await hub.waitForCall('cmd_get_rollback_info', infoReads + 1);
  await hub.waitFor(() => !document.getElementById('updCheck').disabled);
  assert.deepEqual(
    [
      await text(page, 'updResult'),
      await text(page, 'updNotes'),
      await shown(page, 'updInstall'),
      await text(page, 'updRollbackInfo'),
    ],
    ['发现新版本 0.3.0，可以更新了', '新功能', true, '可回滚到 0.2.30'],
  );
  await page.click('#updCheck');
  await hub.waitFor(() => document.getElementById('updResult').textContent === '已是最新版本');
  assert.deepEqual([await shown(page, 'updNotes'), await shown(page, 'updInstall')], [false, false]);
  // A failed check: the reason comes from the status's codes, never the hub's sentence, and the
  // result line no longer says "up to date".
  await hub.reply('cmd_get_update_status', ok(status({ lastCheckError: 'check_failed' })));
  await page.click('#updCheck');
  await hub.waitFor(() => document.querySelector('.toast-error'));
  assert.deepEqual(await toasts(page), [['toast-error', zh['update.checkFail'] + zh['update.checkFailNetwork']]]);
  assert.equal(await text(page, 'updResult'), '');
  assert.equal(await page.isDisabled('#updCheck'), false);
  assert.equal(await text(page, 'updSum'), 'v' + CURRENT + ' · ' + zh['update.summaryCheckFailed']);
  // A build that cannot check: why, instead of the check button.
  await page.evaluate(() => document.querySelectorAll('.toast').forEach((e) => e.remove()));
  await hub.reply(
    'cmd_get_update_status',
    ok(status({ checkBlocked: 'no_update_key', lastCheckError: 'check_blocked' })),
  );
  await page.click('#updCheck');
  await hub.waitFor(() => document.querySelector('.toast-error'));
  assert.deepEqual(await toasts(page), [['toast-error', zh['update.checkFail'] + zh['update.blockedNoKey']]]);
  assert.equal(await shown(page, 'updCheck'), false);
  assert.equal(await text(page, 'updBlockedWhy'), zh['update.blockedNoKey']);
});

test('polls every 3 s; updater events bring a poll forward or report a failed install', async (t) => {
  const hub = await openCard([
    status(),
    status({ availableUpdate: offer('0.3.0') }),
    status({ pendingInstall: pending('installing') }),
  ]);
  t.after(() => hub.close());
  const { page } = hub;
  const polls = async () => (await callsOf(hub, 'cmd_get_update_status')).length;
  assert.equal(await polls(), 1);
  await page.clock.runFor(2900);
  assert.equal(await polls(), 1);
  await nextPoll(hub);
  assert.equal(await text(page, 'updBannerTitle'), '有新版本 0.3.0 可用');
  await hub.waitFor(() => window.__bridgeStandIn.listenerCount('update-deferred') === 1);
  await hub.emit('update-deferred', null);
  await hub.waitForCall('cmd_get_update_status', 3);
  await hub.waitFor(() => document.getElementById('updResult').textContent === '正在安装更新，马上重启…');
  await hub.emit('update-install-failed', { error: '更新服务没有回应' });
  assert.deepEqual(await toasts(page), [['toast-error', '更新没装上：更新服务没有回应']]);
});

test('rollback notice and release notes', async (t) => {
  const poppler = execFileSync('pkg-config', ['--modversion', 'poppler-cpp'], { encoding: 'utf8' }).trim();
  const dialog = (page) =>
    page.evaluate(() =>
      [...document.querySelectorAll('#relList .rel-row')].map((row) => [
        row.querySelector('.rel-version').textContent,
        [...row.querySelectorAll('.tag')].map((tag) => tag.textContent),
        row.querySelector('.rel-notes').textContent,
      ]),
    );
  // The notes the hub recorded: the offered version's and those of the version it updated to.
  const noted = status({
    availableUpdate: offer('0.3.0', '修复了标签打印'),
    autoUpdatedTo: '0.2.33',
    autoUpdatedNotes: '打印更快了',
  });
  const rows = [
    [
      'the running version tagged, a rollback target without notes not listed',
      ok({ version: '0.2.33', paired: true, ws_state: 'running' }),
      ok({ available: true, version: '0.2.30', reason: null }),
      [
        ['v0.3.0', [], '修复了标签打印'],
        ['v0.2.33', ['当前版本'], '打印更快了'],
      ],
    ],
    [
      'both reads failing',
      fail('x'),
      fail('y'),
      [
        ['v0.3.0', [], '修复了标签打印'],
        ['v0.2.33', [], '打印更快了'],
      ],
    ],
  ];
  for (const [label, info, rollback, expected] of rows) {
    await t.test(label, async (st) => {
      const hub = await openCard([noted], {
        clock: false,
        replies: {
          cmd_get_boot_notice: ok('0.3.0'),
          cmd_get_hub_info: ok({
            version: '0.2.33',
            paired: true,
            ws_state: 'running',
            port_owner: null,
            port_takeover: null,
            settle: null,
          }),
        },
      });
      st.after(() => hub.close());
      const { page } = hub;
      await hub.waitFor(() => !document.getElementById('updRolledBack').hidden);
      assert.equal(
        await text(page, 'updRolledBackText'),
        '上一个版本 v0.3.0 运行不稳定，已自动回滚到 v0.2.33，现在用的是稳定版本。',
      );
      await hub.reply('cmd_get_hub_info', info);
      await hub.reply('cmd_get_rollback_info', rollback);
      await openBlock(page);
      assert.equal(await text(page, 'relEngine'), `PDF：poppler ${poppler} · GPL-2.0-or-later`);
      const before = (await hub.calls()).length;
      await page.click('#updRelNotes');
      await hub.waitFor(
        (n) =>
          window.__bridgeStandIn.log.length >= n + 2 && window.__bridgeStandIn.log.every((e) => e.settled !== null),
        before,
      );
      assert.deepEqual(await dialog(page), expected);
      await page.click('#relClose');
      assert.equal(await shown(page, 'relDialog'), false);
    });
  }

  await t.test('no notes recorded: no entry to a dialog that would be empty', async (st) => {
    const hub = await openCard([status({ availableUpdate: offer('0.3.0'), autoUpdatedTo: '0.2.33' })], {
      clock: false,
    });
    st.after(() => hub.close());
    await openBlock(hub.page);
    assert.equal(await hub.page.isVisible('#updRelNotes'), false);
    assert.equal(await hub.page.isVisible('#relEngine'), true);
  });

  await t.test('no rollback at the last start: no notice', async (st) => {
    const hub = await openCard([status()], { clock: false });
    st.after(() => hub.close());
    assert.equal(await shown(hub.page, 'updRolledBack'), false);
  });
});

test('a language change redraws the card, its banners and the rollback notice', async (t) => {
  const en = loadDictionary().HUB_I18N.en;
  const hub = await openCard([status({ availableUpdate: offer('0.3.0') })], {
    clock: false,
    replies: { cmd_get_boot_notice: ok('0.3.1') },
  });
  t.after(() => hub.close());
  const { page } = hub;
  await hub.waitFor(() => !document.getElementById('updRolledBack').hidden);
  const polls = (await callsOf(hub, 'cmd_get_update_status')).length;
  await page.selectOption('#langSelect', 'en');
  await hub.waitForCall('cmd_get_update_status', polls + 1);
  await hub.waitFor((want) => document.getElementById('updSum').textContent === want, `v${CURRENT} · 0.3.0 available`);
  assert.equal(await text(page, 'updBannerTitle'), 'New version 0.3.0 available');
  assert.equal(
    await text(page, 'updRolledBackText'),
    en['update.rolledBack'].replace('{from}', 'v0.3.1').replace('{version}', 'v' + CURRENT),
  );
  assert.equal(await text(page, 'updCheck'), 'Check for updates');
});

test('the program writes every key the card reads, the tests use its keys, and its records are drawn', async (t) => {
  const dir = process.env.CORVANE_STATION_REPLIES || path.join(REPO, 'build', 'tests', 'ui-replies');
  const recorded = JSON.parse(fs.readFileSync(path.join(dir, 'update-replies.json'), 'utf8'));
  const s = recorded.cmd_get_update_status;
  const READ = [
    ['status', s, Object.keys(status())],
    [
      'pendingInstall',
      s.pendingInstall,
      ['version', 'phase', 'postponeReason', 'resumeAt', 'downloadedBytes', 'totalBytes'],
    ],
    ['availableUpdate', s.availableUpdate, ['available', 'version', 'notes']],
    ['pendingHealth', s.pendingHealth, ['version', 'bootAttempts', 'fromVersion', 'wsOk', 'cloudOk', 'configOk']],
    ['lastInstallFailure', s.lastInstallFailure, ['version', 'code', 'error']],
    ['remoteUpgrade', s.remoteUpgrade, ['command_id', 'target_version', 'origin', 'stage', 'detail']],
    ['rollback', s.rollback, ['available', 'version', 'reason']],
    ['settings', recorded.cmd_get_update_settings, ['autoUpdate', 'confirmBeforeInstall']],
    ['rollback information', recorded.cmd_get_rollback_info, ['available', 'version', 'reason']],
    ['check result', recorded.cmd_check_update, ['available', 'version', 'notes']],
  ];
  for (const [label, value, keys] of READ) {
    assert.ok(value && typeof value === 'object', label);
    assert.deepEqual(
      keys.filter((k) => !Object.prototype.hasOwnProperty.call(value, k)),
      [],
      label,
    );
  }
  // The snapshots of these tests are the program's records, key for key.
  const sorted = (o) => Object.keys(o).sort();
  assert.deepEqual(sorted(status()), sorted(s));
  assert.deepEqual(sorted(pending('postponed')), sorted(s.pendingInstall));
  assert.deepEqual(sorted(offer('0.3.0')), sorted(s.availableUpdate));
  assert.deepEqual(sorted(remote()), sorted(s.remoteUpgrade));

  const hub = await openCard([s], {
    clock: false,
    replies: {
      cmd_get_update_settings: ok(recorded.cmd_get_update_settings),
      cmd_get_rollback_info: ok(recorded.cmd_get_rollback_info),
    },
  });
  t.after(() => hub.close());
  const { page } = hub;
  assert.equal(await text(page, 'updPostponedText'), '已下载，等你确认后安装（v0.3.0）');
  assert.equal(await text(page, 'updRemote'), '远程升级进行中：由企业管理员发起，目标版本 0.3.0，当前阶段：下载中');
  assert.equal(
    await text(page, 'updHealthText'),
    '新版本 0.2.33 正在确认运行是否稳定（已启动 2 次）。如果 Hub 有哪里不对劲，可以回滚到 0.2.30。',
  );
  assert.equal(await text(page, 'updHealthDetail'), '打印服务没有正常启动');
  assert.equal(await text(page, 'updLastFailure'), '上次更新没装上（目标版本 0.2.40，install_failed）：dpkg 退出码 1');
  assert.equal(await text(page, 'updAutoText'), '已由远程升级到 0.2.33');
  assert.equal(await text(page, 'updRollbackInfo'), '可回滚到 0.2.30');
  assert.equal(await text(page, 'updSum'), 'v0.2.33 · 0.3.0 待确认');
  assert.deepEqual(await disabledButtons(page), INSTALL_BUTTONS);
  assert.deepEqual(
    await page.evaluate(() => [
      document.getElementById('updFullAuto').checked,
      document.getElementById('updConfirm').checked,
    ]),
    [true, false],
  );
});
