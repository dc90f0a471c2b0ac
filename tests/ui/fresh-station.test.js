// A fresh station as a new user finds it, in each of the six languages: the replies the program
// recorded for an unpaired, offline station with nothing bound, no camera, printer or scale and no
// update key (fixture station_replies), every card and the first-run dialogs opened. What the page
// shows must be in the page's language: no text in another script (names aside), no raw code, and
// nothing that claims what was not measured.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const { REPO, useBrowser, openPage, ok } = require('./harness');

const browser = useBrowser();

const REPLIES_DIR = process.env.CORVANE_STATION_REPLIES || path.join(REPO, 'build', 'tests', 'ui-replies');
const ARTEFACTS = process.env.CORVANE_UI_ARTEFACTS || path.join(REPO, 'build', 'tests', 'ui-artefacts');
// The cards whose pictures the README shows, in English and Japanese.
const PICTURED = { updateBlock: 'update', selfcheckBlock: 'selfcheck', camerasBlock: 'camera' };
const recorded = JSON.parse(fs.readFileSync(path.join(REPLIES_DIR, 'fresh-replies.json'), 'utf8'));

// A recorded answer as the stand-in bridge gives it: a value, or the command's failure.
function asReply(answer) {
  return answer &&
    typeof answer === 'object' &&
    !Array.isArray(answer) &&
    Object.keys(answer).length === 1 &&
    'error' in answer
    ? { error: answer.error }
    : ok(answer);
}

// The recorder runs no service; the program's own has started by the time a user looks.
function freshReplies() {
  const replies = {};
  for (const [cmd, answer] of Object.entries(recorded)) replies[cmd] = asReply(answer);
  replies.cmd_get_hub_info = ok({ ...recorded.cmd_get_hub_info, ws_state: 'running' });
  replies.cmd_get_ws_status = ok({ ...recorded.cmd_get_ws_status, state: 'running' });
  // No report stored yet: the card runs the recorded self-check. Its storage row graded the disk of
  // the machine that recorded it (a build machine may be short of room); a fresh station has room.
  // Whether other login accounts can read this hub's processes is the recording machine's too: a
  // fresh station has none.
  replies.cmd_get_selfcheck_state = ok(null);
  const selfcheck = recorded.cmd_run_selfcheck;
  replies.cmd_run_selfcheck = ok({
    ...selfcheck,
    items: selfcheck.items.map((item) =>
      item.key === 'storage'
        ? { ...item, result: 'pass', detail: String(200 * 2 ** 30) }
        : item.key === 'process_privacy'
          ? { key: item.key, result: 'pass', applicable: true, capability: item.capability }
          : item,
    ),
  });
  // Nothing to find on a bare machine.
  replies.cmd_discover_printers = ok([]);
  replies.cmd_list_scale_presets = ok([]);
  // A plain serial port, named as the hub names one it knows nothing about.
  replies.cmd_discover_scales = ok([
    {
      device_id: 'scale-ser:/dev/ttyS0',
      name: '串口秤（/dev/ttyS0）',
      connection: 'serial',
      address: '/dev/ttyS0',
      state: 'ready',
      family: 'serial',
      name_code: 'serial_port',
    },
  ]);
  replies.cmd_get_host_info = ok({
    hostname: 'desk-3',
    os: 'Linux',
    os_version: '6.1.0',
    cpu_percent: 3,
    mem_used_bytes: 4 * 2 ** 30,
    mem_total_bytes: 16 * 2 ** 30,
  });
  return replies;
}

// Per language: characters of scripts the page must not show. The languages written in Han
// characters use Latin names (ffmpeg, PDFium, A4/Letter, Web), so for them a Latin text is a run of
// three words or more, a sentence, such as the hub's "no update public key is configured".
const HAN = /[\u3400-\u9fff\uf900-\ufaff]/;
const KANA = /[\u3040-\u30ff]/;
const CJK_PUNCT = /[\u3000-\u303f\uff00-\uffef]/;
// Simplified forms that Japanese does not write: a Chinese sentence on the Japanese page.
const SIMPLIFIED_ONLY = /[这没还们个说吗么请认设备连络线务发现该过动开关时录传输确]/;
const LATIN_PHRASE = /[A-Za-z]+(?:[ ’'-]+[A-Za-z]+){2,}/g;
// A command the advice gives to type, the same in every language.
const COMMANDS = new Set(['sudo apt install ffmpeg']);
const LANGS = ['zh', 'en', 'es', 'pt', 'fr', 'ja'];

function foreignText(lang, text) {
  const found = [];
  if (lang === 'zh' || lang === 'ja') {
    for (const phrase of text.match(LATIN_PHRASE) || []) if (!COMMANDS.has(phrase)) found.push(phrase);
    if (lang === 'zh' && KANA.test(text)) found.push(text.match(KANA)[0]);
    if (lang === 'ja' && SIMPLIFIED_ONLY.test(text)) found.push(text.match(SIMPLIFIED_ONLY)[0]);
  } else {
    for (const re of [HAN, KANA, CJK_PUNCT]) if (re.test(text)) found.push(text.match(re)[0]);
  }
  return found;
}

// Codes as the hub writes them: snake_case or UPPER_SNAKE.
const RAW_CODE = /\b[a-z]+_[a-z_]+\b|\b[A-Z]+_[A-Z_]+\b/;

// The visible text of the page, line by line, without what names a thing: the machine's and the
// storage folder's names, the pairing code, the version line.
function visibleLines(page) {
  return page.evaluate(() => {
    // The language selector names each language in its own script.
    const skip = [
      '#langSelect',
      '#identityLabel',
      '#lmStorageDir',
      '#pairingCode',
      '#edgeSum',
      '#edgeName',
      '#edgeDisk',
      '#relEngine',
    ];
    const clones = [];
    skip.forEach((s) =>
      document.querySelectorAll(s).forEach((e) => {
        clones.push([e, e.style.visibility]);
        e.style.visibility = 'hidden';
      }),
    );
    const text = document.body.innerText;
    clones.forEach(([e, v]) => (e.style.visibility = v));
    const inputs = [...document.querySelectorAll('input[type="text"]')]
      .filter((i) => i.offsetParent !== null)
      .map((i) => i.value);
    return text
      .split('\n')
      .concat(inputs)
      .map((l) => l.trim())
      .filter((l) => l !== '');
  });
}

function assertInLanguage(lang, lines, where) {
  for (const line of lines) {
    assert.deepEqual(foreignText(lang, line), [], `${lang} ${where}: "${line}"`);
    assert.doesNotMatch(line, RAW_CODE, `${lang} ${where}: a raw code in "${line}"`);
  }
}

const shownNow = (page, id) => page.evaluate((i) => !document.getElementById(i).hidden, id);

// The status view after its cycle, with the self-check drawn.
async function openFresh(lang) {
  const hub = await openPage(browser(), { replies: freshReplies(), storage: { 'quillory-hub-lang': lang } });
  await hub.waitForCall('cmd_mark_app_ready');
  await hub.waitForCall('cmd_run_selfcheck');
  await hub.waitFor(() => /\d/.test(document.getElementById('selfcheckSum').textContent));
  await hub.waitForCall('cmd_get_update_status');
  await hub.waitFor(() => document.getElementById('updSum').textContent !== '');
  return hub;
}

for (const lang of LANGS) {
  test(`a fresh station in ${lang}: every card and the first-run dialogs in the page's language`, async (t) => {
    const hub = await openFresh(lang);
    t.after(() => hub.close());
    const { page } = hub;
    assert.equal(await page.evaluate(() => document.documentElement.lang), lang);

    // The first-run dialog is open over the page; Escape closes it and a refresh leaves it closed.
    await hub.waitFor(() => !document.getElementById('addDeviceDialog').hidden);
    assertInLanguage(lang, await visibleLines(page), 'first-run dialog');
    await page.keyboard.press('Escape');
    assert.equal(await shownNow(page, 'addDeviceDialog'), false);
    const cycles = (await hub.commands()).filter((c) => c === 'cmd_get_setup_done').length;
    await page.evaluate(() => window.refreshStatus());
    await hub.waitForCall('cmd_get_setup_done', cycles + 1);
    assert.equal(await shownNow(page, 'addDeviceDialog'), false);

    assertInLanguage(lang, await visibleLines(page), 'status view');
    // No green dot beside the version while unpaired.
    assert.equal(await page.evaluate(() => document.getElementById('statusDot').className.includes('dot-ok')), false);
    assert.notEqual(await page.getAttribute('#statusDot', 'title'), '');

    // Each card opened in turn (one is open at a time).
    const blocks = await page.evaluate(() =>
      [...document.querySelectorAll('[data-block]')].filter((b) => b.offsetParent !== null).map((b) => b.id),
    );
    assert.ok(
      blocks.includes('updateBlock') && blocks.includes('selfcheckBlock') && blocks.includes('camerasBlock'),
      blocks.join(),
    );
    for (const id of blocks) {
      await page.click(`#${id} .block-toggle`);
      assertInLanguage(lang, await visibleLines(page), id);
      // The label column fits its labels: none of them wraps.
      const wrapped = await page.evaluate(
        (b) =>
          [...document.querySelectorAll(`#${b} .kv > .muted`)]
            .filter((l) => l.offsetParent !== null && l.textContent.trim() !== '')
            .filter((l) => {
              const r = document.createRange();
              r.selectNodeContents(l);
              return new Set([...r.getClientRects()].map((c) => Math.round(c.top))).size > 1;
            })
            .map((l) => l.textContent),
        id,
      );
      assert.deepEqual(wrapped, [], `${lang} ${id}: labels that wrap`);
      if (PICTURED[id] && (lang === 'en' || lang === 'ja')) {
        fs.mkdirSync(ARTEFACTS, { recursive: true });
        await page.locator('#' + id).screenshot({ path: path.join(ARTEFACTS, `fresh-${PICTURED[id]}-${lang}.png`) });
      }
    }

    // What a fresh station's cards claim: nothing was checked, nothing is wrong, nothing is recorded.
    const facts = await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        updateDot: $('updSum').querySelector('.dot').className,
        checkShown: !$('updCheck').hidden,
        fullAuto: [$('updFullAuto').checked, $('updFullAuto').disabled, !$('updFullAutoWhy').hidden],
        selfcheckDots: [...document.querySelectorAll('#selfcheckItems .dot')].map((d) =>
          d.className.replace('dot ', ''),
        ),
        fixDot: $('selfcheckSum').querySelector('.selfcheck-fix-dot').className,
        cameraSum: $('camerasSum').textContent,
        diskUse: $('lmDiskUse').textContent,
        // The system's ffmpeg passed: its row says nothing more than that.
        ffmpegLines: [...document.querySelectorAll('#selfcheckItems .selfcheck-row')]
          .map((r) => r.innerText.split('\n'))
          .filter((lines) => /ffmpeg/.test(lines[0]))
          .map((lines) => lines.length),
        // Each fact once: why no check runs is said by the card, the switch only points at it.
        blockedSaidOnce: $('updBlockedWhy').textContent !== $('updFullAutoWhy').textContent,
        warnings: !$('lmWarnings').hidden,
      };
    });
    assert.doesNotMatch(facts.updateDot, /dot-ok/);
    assert.equal(facts.checkShown, false);
    assert.deepEqual(facts.fullAuto, [false, true, true]);
    assert.ok(
      !facts.selfcheckDots.includes('dot-err') && !facts.selfcheckDots.includes('dot-warn'),
      facts.selfcheckDots.join(),
    );
    assert.match(facts.fixDot, /dot-ok/);
    assert.equal(facts.cameraSum, '');
    assert.equal(facts.diskUse, '—');
    assert.deepEqual(facts.ffmpegLines, [1]);
    assert.equal(facts.blockedSaidOnce, true);
    assert.equal(facts.warnings, false);

    // The release notes list the running version; Escape closes them.
    await page.click('#updateBlock .block-toggle');
    await page.click('#updRelNotes');
    await hub.waitFor(() => document.querySelector('#relList .rel-current'));
    assert.equal(await page.getAttribute('#relList .rel-row', 'data-version'), recorded.cmd_get_hub_info.version);
    assertInLanguage(lang, await visibleLines(page), 'release notes');
    await page.keyboard.press('Escape');
    assert.equal(await shownNow(page, 'relDialog'), false);

    // The scale pane: the serial port found is named in the page's language, also in the name field.
    await page.click('#scalesBlock .block-toggle').catch(() => {});
    await page.evaluate(() => document.querySelector('[data-add-pane="scales"]').click());
    await hub.waitFor(() => document.querySelector('#addScaleList .scale-row'));
    await page.click('#addScaleList .scale-row button');
    await hub.waitFor(() => document.querySelector('#addScaleList .serial-form'));
    assertInLanguage(lang, await visibleLines(page), 'scale pane');
    // A click on the backdrop closes the dialog too.
    await page.mouse.click(5, 5);
    assert.equal(await shownNow(page, 'addDeviceDialog'), false);
  });
}

test('a language change redraws the open dialog and the cards', async (t) => {
  const hub = await openFresh('ja');
  t.after(() => hub.close());
  const { page } = hub;
  await hub.waitFor(() => !document.getElementById('addDeviceDialog').hidden);
  const jaTitle = await hub.text('#addDeviceTitle');
  // The selector sits behind the dialog's backdrop; a change of it is what a user's pick does.
  await page.evaluate(() => {
    const select = document.getElementById('langSelect');
    select.value = 'es';
    select.dispatchEvent(new Event('change'));
  });
  await hub.waitFor((title) => document.getElementById('addDeviceTitle').textContent !== title, jaTitle);
  await hub.waitFor(() => !/[\u3040-\u30ff]/.test(document.getElementById('updSum').textContent));
  assertInLanguage('es', await visibleLines(page), 'after the change to Spanish');
});

test("a failure the hub words in its own language is said in the page's", async (t) => {
  const replies = { ...freshReplies(), cmd_regenerate_pairing_code: { error: '配对码重新生成失败：配置文件写不进去' } };
  for (const [lang, kept] of [
    ['en', false],
    ['zh', true],
  ]) {
    const hub = await openPage(browser(), { replies, storage: { 'quillory-hub-lang': lang } });
    t.after(() => hub.close());
    const { page } = hub;
    await hub.waitForCall('cmd_mark_app_ready');
    await page.keyboard.press('Escape');
    await page.click('#pairRegen');
    await hub.waitFor(() => document.querySelector('.toast-error'));
    const toast = await hub.text('.toast-error');
    // Chinese keeps the hub's sentence; another language says where the details are.
    assert.equal(toast.includes('配置文件写不进去'), kept, toast);
    if (!kept) assertInLanguage(lang, [toast], 'toast');
  }
});

// A failure the hub sends with a code beside its Chinese sentence, as the bridge sends it.
const coded = (code, message) => ({ error: JSON.stringify({ code, message }) });

// One failing action per card: the command, its coded failure, how a user sets it off, where the
// page says it and a word of the English text.
const CODED_FAILURES = [
  {
    card: 'regenerate code',
    cmd: 'cmd_regenerate_pairing_code',
    reply: coded('config_save_failed', '写入配置失败 /home/u/.config: 只读文件系统'),
    act: (page) => page.click('#pairRegen'),
    where: '.toast-error',
    en: /settings could not be saved/,
  },
  {
    card: 'diagnostics',
    cmd: 'cmd_send_diag_bundle',
    reply: coded('diag_not_connected', '这台电脑还没连上云端，不能发送诊断包'),
    act: (page) => page.evaluate(() => document.getElementById('diagSendBtn').click()),
    where: '.toast-error',
    en: /not connected to the cloud/,
  },
  {
    card: 'log window',
    cmd: 'cmd_get_log_tail',
    reply: coded('log_read_failed', '读取日志失败 /home/u/.quillory-hub/hub.log: 权限不够'),
    act: (page) => page.click('#logBtn'),
    where: '#logArea',
    en: /log could not be read/,
  },
  {
    card: 'camera save',
    cmd: 'cmd_save_lumetra_settings',
    reply: coded('camera_bad_fps', '帧率要在 1 到 120 之间'),
    act: (page) =>
      page.evaluate(() => {
        document.getElementById('lmCapGb').value = '10';
        document.getElementById('lmSave').click();
      }),
    where: '.toast-error',
    en: /frame rate must be between 1 and 120/,
  },
  {
    card: 'scales',
    cmd: 'cmd_register_scale',
    reply: coded('scale_needs_port', '串口秤要选一个串口'),
    act: async (page, hub) => {
      await page.evaluate(() => document.querySelector('[data-add-pane="scales"]').click());
      await hub.waitFor(() => document.querySelector('#addScaleList .scale-row'));
      await page.click('#addScaleList .scale-row button');
      await hub.waitFor(() => document.querySelector('#addScaleList .serial-form'));
      await page.click('#addScaleList .serial-form button.primary');
    },
    where: '.toast-error',
    en: /serial scale needs a port/,
  },
];

test("a coded hub failure of each card is said from its code in the page's language", async (t) => {
  const shown = {};
  for (const lang of ['en', 'ja', 'zh']) {
    const replies = freshReplies();
    for (const f of CODED_FAILURES) replies[f.cmd] = f.reply;
    const hub = await openPage(browser(), { replies, storage: { 'quillory-hub-lang': lang } });
    t.after(() => hub.close());
    const { page } = hub;
    await hub.waitForCall('cmd_mark_app_ready');
    await page.keyboard.press('Escape');
    for (const f of CODED_FAILURES) {
      await page.evaluate(() => document.querySelectorAll('.toast').forEach((e) => e.remove()));
      await f.act(page, hub);
      await hub.waitForCall(f.cmd);
      await hub.waitFor(
        (sel) =>
          document.querySelector(sel) &&
          !document.querySelector(sel).hidden &&
          document.querySelector(sel).innerText.trim() !== '',
        f.where,
      );
      const text = await page.evaluate((sel) => document.querySelector(sel).innerText, f.where);
      const sentence = JSON.parse(f.reply.error).message;
      shown[`${lang} ${f.card}`] = text;
      if (lang === 'zh') {
        // The Chinese page keeps the hub's own sentence, with its details.
        assert.ok(text.includes(sentence), `${f.card}: ${text}`);
      } else {
        assert.ok(!text.includes(sentence), `${f.card}: ${text}`);
        assertInLanguage(
          lang,
          text
            .split('\n')
            .map((l) => l.trim())
            .filter((l) => l !== ''),
          f.card,
        );
        if (lang === 'en') assert.match(text, f.en, f.card);
      }
      if (f.where === '#logArea') await page.keyboard.press('Escape');
      if (lang !== 'zh' && (f.card === 'regenerate code' || f.card === 'camera save')) {
        fs.mkdirSync(ARTEFACTS, { recursive: true });
        await page.screenshot({ path: path.join(ARTEFACTS, `coded-failure-${f.card.replace(/ /g, '-')}-${lang}.png`) });
      }
    }
  }
  // Each card's text differs between English and Japanese: each is the page's own.
  for (const f of CODED_FAILURES) assert.notEqual(shown[`en ${f.card}`], shown[`ja ${f.card}`], f.card);
});
