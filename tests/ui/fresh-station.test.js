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
const { REPO, useBrowser, openPage, ok, loadDictionary } = require('./harness');

const browser = useBrowser();

const REPLIES_DIR = process.env.CORVANE_STATION_REPLIES || path.join(REPO, 'build', 'tests', 'ui-replies');
const ARTEFACTS = process.env.CORVANE_UI_ARTEFACTS || path.join(REPO, 'build', 'tests', 'ui-artefacts');
// The cards whose pictures the README shows, in English and Japanese.
const PICTURED = { updateBlock: 'update', selfcheckBlock: 'selfcheck', camerasBlock: 'camera' };
const recorded = JSON.parse(fs.readFileSync(path.join(REPLIES_DIR, 'fresh-replies.json'), 'utf8'));
const recordedUpdate = JSON.parse(fs.readFileSync(path.join(REPLIES_DIR, 'update-replies.json'), 'utf8'));
const DICTIONARY = loadDictionary().HUB_I18N;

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
  // the machine that recorded it (a build machine may be short of room); a fresh station has room,
  // and the row keeps the figure measured.
  replies.cmd_get_selfcheck_state = ok(null);
  const selfcheck = recorded.cmd_run_selfcheck;
  replies.cmd_run_selfcheck = ok({
    ...selfcheck,
    items: selfcheck.items.map((item) => (item.key === 'storage' ? { ...item, result: 'pass' } : item)),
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
    if (!(await page.isVisible('#selfcheckItems'))) await page.click('#selfcheckBlock .block-toggle');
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
        rows: [...document.querySelectorAll('#selfcheckItems .selfcheck-row')].map((r) => r.innerText.split('\n')),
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
    // The process privacy row, as pictured: what the hub answered, its detail under it.
    const d = DICTIONARY[lang];
    const privacy = recorded.cmd_run_selfcheck.items.find((i) => i.key === 'process_privacy');
    assert.deepEqual([privacy.result, privacy.detail], ['pass', 'no_secret_commands']);
    const name = d['selfcheck.nameResult']
      .replace('{name}', d['selfcheck.name.process_privacy'])
      .replace('{result}', d['selfcheck.result.pass']);
    assert.deepEqual(
      facts.rows.find((lines) => lines[0] === name),
      [name, d['selfcheck.detail.noSecretCommands']],
      `${lang}: ${JSON.stringify(facts.rows)}`,
    );
    assert.equal(facts.blockedSaidOnce, true);
    assert.equal(facts.warnings, false);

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

// A coded failure as the bridge sends it.
const codedReply = (code, message) => ({ error: JSON.stringify({ code, message }) });

const shownText = (page, selector) =>
  page.evaluate((sel) => {
    const node = document.querySelector(sel);
    return node && node.offsetParent !== null ? node.innerText.trim() : null;
  }, selector);

// The label printer a user adds first, on the network, as the hub lists it.
const NETWORK_PRINTER = {
  device_id: 'net:10.0.0.250:9100',
  name: 'Zebra ZD421',
  connection: 'network',
  address: '10.0.0.250:9100',
  kind: 'label',
  is_default: true,
};

// The word each language pairs the station with (its pairing card's head).
const PAIR_WORD = { zh: '配对', en: 'paired', es: 'empareja', pt: 'parea', fr: 'appair', ja: 'ペアリング' };

// How each language names Chinese.
const CHINESE_NAMED = {
  zh: /中文|汉语|中国语/,
  en: /Chinese/i,
  es: /chino/i,
  pt: /chin[eê]s/i,
  fr: /chinois/i,
  ja: /中国語|中文/,
};

// Per language: a register or word its texts do not use. Chinese speaks to the user as 你, Spanish
// as tú, French as vous, Portuguese as você; Japanese calls the machine このパソコン.
const OFF_REGISTER = {
  zh: /您/,
  fr: /\b(tu|toi|ton|ta|tes)\b/i,
  pt: /\b(tu|teu|tua|teus|tuas)\b/i,
  es: /\b(Conecte|conecte|[Ii]ntroduzca|[Ee]lija|[Mm]onte|[Aa]ñada|[Ee]jecute|[Pp]ulse|[Cc]ompruebe|[Ss]eleccione|[Aa]segúrese|usted)\b/,
  ja: /このコンピューター|このコンピュータ/,
};

// Where a box hides part of an element: the element's rectangle against the visible area of each
// scrolling box around it and of the window (half a pixel of rounding allowed); empty when all of
// it shows.
function hiddenParts(page, selector) {
  return page.evaluate((sel) => {
    const node = document.querySelector(sel);
    if (!node) return ['not found: ' + sel];
    const r = node.getBoundingClientRect();
    const cut = [];
    for (let box = node.parentElement; box; box = box.parentElement) {
      const style = getComputedStyle(box);
      if (!/(auto|scroll|hidden)/.test(style.overflowY + style.overflowX)) continue;
      const b = box.getBoundingClientRect();
      if (r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5 || r.left < b.left - 0.5 || r.right > b.right + 0.5)
        cut.push(
          `${box.id || box.className}: ${JSON.stringify([r.top, r.bottom])} outside ${JSON.stringify([b.top, b.bottom])}`,
        );
    }
    if (r.top < -0.5 || r.bottom > innerHeight + 0.5 || r.left < -0.5 || r.right > innerWidth + 0.5)
      cut.push(`window: ${JSON.stringify([r.top, r.bottom])} outside ${JSON.stringify([0, innerHeight])}`);
    return cut;
  }, selector);
}

// A serial scale a user has added, as the hub lists it.
const ADDED_SCALE = {
  device_id: 'scale-ser:/dev/ttyUSB0',
  name: 'Bench',
  port: '/dev/ttyUSB0',
  baud: 9600,
  protocol: 'generic_ascii',
  family: 'serial',
  data_bits: 8,
  parity: 'none',
  stop_bits: 1,
  is_default: true,
  unit_hint: null,
};

const switchLanguage = (page, lang) =>
  page.evaluate((l) => {
    const select = document.getElementById('langSelect');
    select.value = l;
    select.dispatchEvent(new Event('change'));
  }, lang);

// The parts of the rows `rows` selects that do not show whole: a part whose text runs past its
// box, that reaches past its row, or a tag whose words wrap onto a second line.
function cutRowParts(page, rows) {
  return page.evaluate((sc) => {
    const cut = [];
    for (const row of document.querySelectorAll(sc)) {
      if (row.offsetParent === null) continue;
      const edge = row.getBoundingClientRect().right;
      for (const part of row.children) {
        if (part.offsetParent === null || part.textContent.trim() === '') continue;
        const said = `"${part.textContent}" (${part.className})`;
        if (part.scrollWidth > part.clientWidth) cut.push(`${said}: ${part.scrollWidth} > ${part.clientWidth}`);
        if (part.getBoundingClientRect().right > edge + 0.5) cut.push(`${said}: past the row's edge`);
        if (part.classList.contains('tag')) {
          const r = document.createRange();
          r.selectNodeContents(part);
          if (new Set([...r.getClientRects()].map((c) => Math.round(c.top))).size > 1) cut.push(`${said}: wraps`);
        }
      }
    }
    return cut;
  }, rows);
}

// A document printer, the default one, on the network.
const DOCUMENT_PRINTER = {
  ...NETWORK_PRINTER,
  device_id: 'net:10.0.0.250:9100',
  name: 'Office laser',
  kind: 'document',
  is_default: false,
  is_default_document: true,
};

// Per language: the warning's claim that only login accounts can read, and its words for the
// service accounts the check counts as well.
const LOGIN_ACCOUNTS_ONLY = {
  zh: /其他登录账户/,
  en: /other login accounts/i,
  es: /otras cuentas de inicio de sesión/i,
  pt: /outras contas de login/i,
  fr: /autres comptes de connexion/i,
  ja: /他のログインアカウント/,
};
const SERVICE_ACCOUNTS = {
  zh: /服务账户/,
  en: /service accounts/,
  es: /servicios/,
  pt: /serviço/,
  fr: /comptes de service/,
  ja: /サービス用のアカウント/,
};

// Words for a roll of paper, per language: a document printer holds sheets.
const ROLL_WORD = { zh: /卷/, en: /\broll\b/i, es: /\brollo\b/i, pt: /\brolo\b/i, fr: /\brouleau\b/i, ja: /ロール/ };

// What a fresh station's page says about each thing a new user meets, per language: each case
// gets a page of its own, with the replies it adds to the fresh ones, and returns nothing; it
// asserts what the page claims against what was measured, in the language's own words.
const FRESH_CASES = [
  {
    item: 'a serial port where nothing was measured has no green dot, nor after a read that got no weight',
    replies: { cmd_scale_probe_read: codedReply('scale_no_data', '秤没有发来读数') },
    async check(hub, lang, d) {
      const { page } = hub;
      await page.keyboard.press('Escape');
      await page.evaluate(() => document.querySelector('[data-add-pane="scales"]').click());
      await hub.waitFor(() => document.querySelector('#addScaleList .scale-row .dot'));
      const dot = () => page.evaluate(() => document.querySelector('#addScaleList .scale-row .dot').className);
      assert.doesNotMatch(await dot(), /dot-ok/);
      assert.equal(await page.getAttribute('#addScaleList .scale-row .dot', 'title'), d['scale.dotNoReading']);
      await page.click('#addScaleList .scale-row button');
      await hub.waitFor(() => document.querySelector('#addScaleList .serial-form'));
      await page.click(`#addScaleList .serial-form button:text-is("${d['scale.testRead']}")`);
      await hub.waitFor(() => document.querySelector('.toast-error'));
      // The Chinese page keeps the hub's own sentence.
      const why = lang === 'zh' ? '秤没有发来读数' : d['hubError.scale_no_data'];
      assert.equal(await hub.text('.toast-error'), d['status.weightFail'] + why);
      assert.match(await dot(), /dot-warn/);
      assert.equal(await page.getAttribute('#addScaleList .scale-row .dot', 'title'), d['scale.dotReadFailed']);
      assert.equal(await shownText(page, '#addScaleList .probe-weight'), '');
    },
  },
  {
    item: 'saving the camera pane with no camera found says what is missing, adds nothing and stays open',
    // The hub takes such a save without complaint: the page must not call it a success.
    replies: { cmd_save_lumetra_settings: ok(null) },
    async check(hub, lang, d) {
      const { page } = hub;
      await page.keyboard.press('Escape');
      await page.evaluate(() => document.querySelector('[data-add-pane="camera"]').click());
      await hub.waitFor(() => !document.getElementById('paneCamera').hidden);
      await page.click('#lmSave');
      await hub.waitFor(() => !document.getElementById('lmPaneMessage').hidden);
      assert.equal(await hub.text('#lmPaneMessage'), d['lm.noCameraFound']);
      assert.equal(await page.getAttribute('#lmPaneMessage', 'class'), 'small st-error');
      assert.equal(await page.locator('.toast-success').count(), 0);
      assert.equal(await shownNow(page, 'addDeviceDialog'), true);
      assert.ok(!(await hub.commands()).includes('cmd_save_lumetra_settings'));
      assertInLanguage(lang, await visibleLines(page), 'camera pane after save');
    },
  },
  {
    item: 'no disk quota, retention or estimate without a camera',
    async check(hub, lang, d) {
      const { page } = hub;
      await page.keyboard.press('Escape');
      const lines = [];
      for (const block of ['edgeBlock', 'camerasBlock']) {
        await page.click(`#${block} .block-toggle`);
        lines.push(...(await page.evaluate((b) => document.getElementById(b).innerText.split('\n'), block)));
      }
      // The recorder's figures for a camera that is not there: its quota, retention, folder, estimate.
      const storage = recorded.cmd_get_lumetra_state.storage;
      const claims = [d['edge.disk'], d['lm.retention'], d['lm.storageTitle'], d['lm.storageDir'], storage.dir];
      for (const line of lines) {
        for (const claim of claims) assert.ok(!line.includes(claim), `${lang}: "${line}" claims ${claim}`);
      }
      assert.equal(await shownNow(page, 'lmStorage'), false);
      assert.equal(await page.isVisible('#lmEstimate'), false);
    },
  },
  {
    item: 'printer group titles and connection kinds are the language’s own',
    replies: {
      cmd_list_configured_printers: ok([NETWORK_PRINTER]),
      cmd_discover_printers: ok([{ ...NETWORK_PRINTER, device_id: 'net:10.0.0.251:9100', address: '10.0.0.251:9100' }]),
      cmd_get_update_status: ok({
        ...recorded.cmd_get_update_status,
        pendingInstall: recordedUpdate.cmd_get_update_status.pendingInstall,
      }),
    },
    async check(hub, lang, d) {
      const { page } = hub;
      await page.keyboard.press('Escape');
      await page.click('#printersBlock .block-toggle');
      await hub.waitFor(() => document.querySelector('#printerList .group-title'));
      const rawWord = async (where) => {
        const lines = await visibleLines(page);
        assertInLanguage(lang, lines, where);
        // The hub's word for a connection kind, as it sends it.
        for (const line of lines)
          assert.ok(!/\b(network|usb|cups|spooler) · /.test(line), `${lang} ${where}: "${line}"`);
      };
      await rawWord('printers card');
      const titles = await page.evaluate(() =>
        [...document.querySelectorAll('#printerList .group-title')].map((g) => g.textContent),
      );
      const group = (kind, n) => d['status.groupTitle'].replace('{name}', d[kind]).replace('{n}', n);
      assert.deepEqual(titles, [group('status.tagLabel', '1'), group('status.tagDocument', '0')]);
      const network = d['device.connNetwork'];
      assert.equal(await hub.text('#printerList .printer-row .dev-detail'), `${network} · 10.0.0.250:9100`);
      // The detail dialog and the add-printer pane say the same.
      await page.click('#printerList .printer-row .dev-name');
      await hub.waitFor(() => !document.getElementById('printerDialog').hidden);
      await rawWord('printer details');
      const detail = await page.evaluate(() =>
        [...document.querySelectorAll('#printerDetail > div')].map((e) => e.textContent),
      );
      assert.equal(detail[detail.indexOf(d['device.connection']) + 1], network);
      await page.keyboard.press('Escape');
      await page.evaluate(() => document.querySelector('[data-add-pane="printers"]').click());
      await hub.waitFor(() => document.querySelector('#wizList .wiz-row'));
      await rawWord('add-printer pane');
      const found = await page.evaluate(() =>
        [...document.querySelectorAll('#wizList .wiz-row .dev-detail')].map((e) => e.textContent),
      );
      assert.ok(found.includes(`${network} · 10.0.0.251:9100`), found.join(' | '));
      await page.keyboard.press('Escape');
      // The update card's postponed line puts the version in the language's own brackets.
      await page.click('#updateBlock .block-toggle');
      await hub.waitFor(() => !document.getElementById('updPostponed').hidden);
      await rawWord('update card, postponed');
      assert.equal(
        await hub.text('#updPostponedText'),
        d['update.postponedVersion'].replace('{reason}', d['update.awaitingConfirm']).replace('{version}', '0.3.0'),
      );
    },
  },
  {
    item: 'not paired is said once, by the pairing card, and the rename control is not offered',
    async check(hub, lang, d) {
      const { page } = hub;
      await page.keyboard.press('Escape');
      const lines = await visibleLines(page);
      const times = lines.filter((l) => l.includes(d['status.unpaired'])).length;
      assert.equal(times, 1, `${lang}: "${d['status.unpaired']}" ${times} times`);
      assert.equal(await hub.text('#pairState'), d['status.unpaired']);
      // The identity card's dot says it in the same word, the status dot and the self-check with the
      // same verb.
      assert.equal(await page.getAttribute('#identityDot', 'title'), d['status.unpaired']);
      assert.ok((await page.getAttribute('#statusDot', 'title')).includes(PAIR_WORD[lang]), lang);
      assert.ok(d['status.unpaired'].includes(PAIR_WORD[lang]), lang);
      await page.click('#selfcheckBlock .block-toggle');
      await hub.waitFor(() => document.querySelectorAll('#selfcheckItems .selfcheck-row').length > 0);
      const said = await page.evaluate(() => document.getElementById('selfcheckItems').innerText);
      assert.ok(said.includes(d['selfcheck.result.notPaired']), `${lang}: ${said}`);
      for (const key of ['selfcheck.result.notPaired', 'selfcheck.detail.notPaired', 'selfcheck.detail.clockNotPaired'])
        assert.ok(d[key].includes(PAIR_WORD[lang]), `${lang} ${key}: ${d[key]}`);
      assert.equal(await page.isVisible('#renameBtn'), false);
    },
  },
  {
    item: 'the computer has one name',
    async check(hub, lang) {
      const { page } = hub;
      await page.keyboard.press('Escape');
      await page.click('#edgeBlock .block-toggle');
      await hub.waitFor(() => document.getElementById('edgeOs').textContent !== '—');
      const edge = await page.evaluate(() => document.getElementById('edgeBlock').innerText);
      // The host figures name the machine desk-3; the identity card's head names it already.
      assert.ok(!edge.includes('desk-3'), `${lang}: ${edge}`);
      assert.equal(await hub.text('#identityLabel'), recorded.cmd_get_identity_view.label);
    },
  },
  {
    item: 'no release notes are recorded: the entry is not offered',
    async check(hub) {
      const { page } = hub;
      await page.keyboard.press('Escape');
      await page.click('#updateBlock .block-toggle');
      assert.equal(await page.isVisible('#updRelNotes'), false);
    },
  },
  {
    item: 'the log dialog says it is the technical log for support',
    replies: {
      cmd_get_log_tail: ok(['2026-03-02 09:00:00 INFO 启动 hub']),
      cmd_get_log_path: ok('/home/u/.quillory-hub/hub.log'),
    },
    async check(hub, lang, d) {
      const { page } = hub;
      await page.keyboard.press('Escape');
      await page.click('#logBtn');
      await hub.waitFor(() => document.getElementById('logPath').textContent !== '');
      assert.equal(await hub.text('#logNote'), d['log.supportNote']);
      assert.equal(await page.isVisible('#logNote'), true);
      // The hub writes lines in more than one language: the note names none.
      assert.doesNotMatch(d['log.supportNote'], CHINESE_NAMED[lang]);
      assert.equal(await hub.text('#logPath'), d['log.pathPrefix'] + '/home/u/.quillory-hub/hub.log');
      // The log's own lines stay as the hub wrote them.
      assert.equal(await hub.text('#logArea'), '2026-03-02 09:00:00 INFO 启动 hub');
    },
  },
  {
    item: 'a settings form inside a list shows whole, Save within its box, at 900 x 700 and 640 wide',
    replies: { cmd_list_configured_scales: ok([ADDED_SCALE]) },
    async check(hub, lang, d) {
      const { page } = hub;
      await page.keyboard.press('Escape');
      for (const width of [900, 640]) {
        await page.setViewportSize({ width, height: 700 });
        await page.evaluate(() => window.scrollTo(0, 0));
        if (!(await page.isVisible('#scaleList'))) await page.click('#scalesBlock .block-toggle');
        await page.click(`#scaleList .scale-row button:text-is("${d['scale.settings']}")`);
        await hub.waitFor(() => document.querySelector('#scaleList .serial-form'));
        const save = '#scaleList .serial-form button.primary';
        assert.deepEqual(await hiddenParts(page, save), [], `${lang} ${width}: the card's form`);
        assert.deepEqual(await hiddenParts(page, '#scaleList .serial-form'), [], `${lang} ${width}: the card's form`);
        await page.click(`#scaleList .serial-form button:text-is("${d['scale.cancel']}")`);
        assert.equal(await page.locator('#scaleList .serial-form').count(), 0);
        // The add-scale pane's form of a port found, in the dialog.
        await page.evaluate(() => document.querySelector('[data-add-pane="scales"]').click());
        await hub.waitFor(() => document.querySelector('#addScaleList .scale-row button'));
        await page.click('#addScaleList .scale-row button');
        await hub.waitFor(() => document.querySelector('#addScaleList .serial-form'));
        assert.deepEqual(
          await hiddenParts(page, '#addScaleList .serial-form button.primary'),
          [],
          `${lang} ${width}: pane`,
        );
        await page.keyboard.press('Escape');
      }
    },
  },
  {
    item: 'a printer offline on a test print is said from the dictionary, Chinese too',
    replies: {
      cmd_list_configured_printers: ok([NETWORK_PRINTER]),
      cmd_test_print: codedReply(
        'printer_offline',
        '[PRINTER_OFFLINE] 连接 10.0.0.250:9100 失败: Network is unreachable',
      ),
    },
    async check(hub, lang, d) {
      const { page } = hub;
      await page.keyboard.press('Escape');
      await page.click('#printersBlock .block-toggle');
      await hub.waitFor(() => document.querySelector('#printerList .printer-row'));
      await page.click(`#printerList .printer-row button:text-is("${d['status.testPrint']}")`);
      await hub.waitFor(() => !document.getElementById('confirmDialog').hidden);
      await page.click('#confirmOk');
      await hub.waitFor(() => document.querySelector('.toast-error'));
      assert.equal(await hub.text('.toast-error'), d['test.fail'] + d['hubError.printer_offline']);
    },
  },
  {
    item: 'the identity card counts devices online in the card head’s word',
    replies: {
      cmd_list_configured_printers: ok([NETWORK_PRINTER]),
      cmd_list_configured_scales: ok([ADDED_SCALE]),
    },
    async check(hub, lang, d) {
      const { page } = hub;
      await page.keyboard.press('Escape');
      await hub.waitFor(() => !document.getElementById('deviceOverview').hidden);
      const overview = await hub.text('#deviceOverview');
      const online = d['status.countSummary'].split('{m}')[1].trim();
      for (const part of overview.split(' · '))
        assert.ok(part.includes(online), `${lang}: "${part}" without "${online}"`);
      assert.ok(overview.includes(d['identity.ovScale']) && overview.includes(d['identity.ovPrinter']), overview);
    },
  },
  {
    item: 'the label printing component is named as the update card names the engine the build uses',
    async check(hub, lang, d) {
      const { page } = hub;
      await page.keyboard.press('Escape');
      await page.click('#updateBlock .block-toggle');
      const line = await hub.text('#relEngine');
      const engine = await page.evaluate(() => document.getElementById('relEngine').dataset);
      assert.equal(
        line,
        d['update.pdfEngine']
          .replace('{engine}', `${engine.engine} ${engine.engineVersion}`)
          .replace('{license}', engine.license),
      );
      assert.match(line, lang === 'fr' ? /^PDF : / : lang === 'zh' || lang === 'ja' ? /^PDF：/ : /^PDF: /);
      await page.click('#selfcheckBlock .block-toggle');
      await hub.waitFor(() => document.querySelectorAll('#selfcheckItems .selfcheck-row').length > 0);
      const rows = await page.evaluate(() =>
        [...document.querySelectorAll('#selfcheckItems .selfcheck-name')].map((n) => n.textContent),
      );
      const printing = d['selfcheck.name.pdfium'].replace('{engine}', engine.engine);
      assert.ok(
        rows.some((r) => r.startsWith(printing)),
        `${lang}: ${rows.join(' | ')}`,
      );
      assert.ok(!(await visibleLines(page)).some((l) => /PDFium/.test(l)), lang);
    },
  },
  {
    item: 'the process privacy fix gives the whole fstab line a station without one adds',
    replies: {
      cmd_run_selfcheck: ok({
        ...recorded.cmd_run_selfcheck,
        items: recorded.cmd_run_selfcheck.items.map((item) =>
          item.key === 'process_privacy' ? { ...item, result: 'warn', applicable: true } : item,
        ),
      }),
    },
    async check(hub, lang) {
      const { page } = hub;
      await page.keyboard.press('Escape');
      await page.click('#selfcheckBlock .block-toggle');
      await hub.waitFor(() => document.querySelector('#selfcheckItems .selfcheck-fix'));
      const fixes = await page.evaluate(() =>
        [...document.querySelectorAll('#selfcheckItems .selfcheck-fix')].map((n) => n.textContent),
      );
      const fix = fixes.find((f) => f.includes('hidepid'));
      assert.ok(fix, `${lang}: ${fixes.join(' | ')}`);
      assert.ok(fix.includes('proc /proc proc defaults,hidepid=2 0 0'), `${lang}: ${fix}`);
      assert.ok(fix.includes('mount -o remount,hidepid=2 /proc'), `${lang}: ${fix}`);
    },
  },
  {
    item: 'one register and one word for each thing, in the page and in every text of the language',
    async check(hub, lang, d) {
      const { page } = hub;
      const off = OFF_REGISTER[lang];
      if (!off) return;
      for (const [key, text] of Object.entries(d)) assert.doesNotMatch(text, off, `${lang} ${key}`);
      await page.keyboard.press('Escape');
      await page.evaluate(() => document.querySelector('[data-add-pane="camera"]').click());
      await hub.waitFor(() => !document.getElementById('paneCamera').hidden);
      await page.click('#lmSave');
      await hub.waitFor(() => !document.getElementById('lmPaneMessage').hidden);
      for (const line of await visibleLines(page)) assert.doesNotMatch(line, off, `${lang}: "${line}"`);
    },
  },
  {
    item: 'a built-in serial port gets no hint about USB ports, and its rows name it once',
    // Added once, under the name the English page made for it.
    replies: {
      cmd_list_configured_scales: ok([
        { ...ADDED_SCALE, device_id: 'scale-ser:/dev/ttyS1', name: 'Serial scale (/dev/ttyS1)', port: '/dev/ttyS1' },
      ]),
    },
    async check(hub, lang, d) {
      const { page } = hub;
      await page.keyboard.press('Escape');
      await page.click('#scalesBlock .block-toggle');
      const added = await page.evaluate(() => document.querySelector('#scaleList .scale-row .dev-row').innerText);
      assert.equal(added.split('/dev/ttyS1').length - 1, 1, `${lang}: ${added}`);
      assert.equal(added.split(d['scale.familySerial']).length - 1, 1, `${lang}: ${added}`);
      await page.evaluate(() => document.querySelector('[data-add-pane="scales"]').click());
      await hub.waitFor(() => document.querySelector('#addScaleList .scale-row'));
      const row = await page.evaluate(() => document.querySelector('#addScaleList .scale-row').innerText);
      assert.ok(!row.includes(d['scale.portDriftHint']), `${lang}: ${row}`);
      assert.equal(row.split('/dev/ttyS0').length - 1, 1, `${lang}: ${row}`);
      assert.equal(row.split(d['scale.familySerial']).length - 1, 1, `${lang}: ${row}`);
    },
  },
  {
    item: 'paper sizes, a weight and the processor’s load are numbers in the page’s format',
    replies: {
      cmd_list_configured_printers: ok([{ ...NETWORK_PRINTER, kind: 'document', name: 'Office' }]),
      cmd_list_configured_scales: ok([ADDED_SCALE]),
      cmd_scale_test_read: ok({ weight_g: 1234.5, unit: 'g', stable: true }),
    },
    async check(hub, lang, d) {
      const { page } = hub;
      await page.keyboard.press('Escape');
      await page.click('#scalesBlock .block-toggle');
      await page.click(`#scaleList .scale-row button:text-is("${d['scale.testRead']}")`);
      await hub.waitFor(() => document.querySelector('#scaleList .scale-weight').textContent !== '—');
      const kg = new Intl.NumberFormat(lang, { minimumFractionDigits: 2 }).format(1.23);
      assert.equal(await hub.text('#scaleList .scale-weight'), `${kg} kg${d['status.weightStable']}`);
      await page.click('#printersBlock .block-toggle');
      await hub.waitFor(() => document.querySelector('#printerList .paper-select'));
      const options = await page.evaluate(() =>
        [...document.querySelectorAll('#printerList .paper-select option')].map((o) => [o.value, o.textContent]),
      );
      const decimal = new Intl.NumberFormat(lang).format(1.5).charAt(1);
      const sized = options.filter(([value]) => /^\d/.test(value));
      assert.ok(
        sized.some(([value]) => value.includes('.')),
        JSON.stringify(options),
      );
      for (const [value, text] of sized) assert.equal(text, value.replace(/\./g, decimal), lang);
      await page.click('#edgeBlock .block-toggle');
      await hub.waitFor(() => document.getElementById('edgeCpu').textContent !== '—');
      const cpu = await hub.text('#edgeCpu');
      assert.equal(cpu, new Intl.NumberFormat(lang, { style: 'percent' }).format(0.03));
      if (lang === 'fr') assert.match(cpu, /^3\s%$/);
    },
  },
  {
    item: 'a toast shown before a language change is not left in the old language',
    replies: {
      cmd_regenerate_pairing_code: codedReply('config_save_failed', '写入配置失败 /home/u/.config: 只读文件系统'),
    },
    async check(hub, lang, d) {
      const { page } = hub;
      await page.keyboard.press('Escape');
      await page.click('#pairRegen');
      await hub.waitFor(() => document.querySelector('.toast-error'));
      const said = await hub.text('.toast-error');
      const other = lang === 'en' ? 'fr' : 'en';
      await switchLanguage(page, other);
      await hub.waitFor((l) => document.documentElement.lang === l, other);
      const toasts = await page.evaluate(() => [...document.querySelectorAll('.toast')].map((e) => e.textContent));
      assert.ok(!toasts.includes(said), `${lang}: "${said}" still shown after the change to ${other}`);
    },
  },
  {
    item: 'sizes are in the language’s units, the byte too',
    async check(hub, lang) {
      const { page } = hub;
      const sizes = await page.evaluate(async () => {
        const { formatSize } = await import('./i18n.js');
        return [formatSize(0), formatSize(512), formatSize(100 * 2 ** 30)];
      });
      const byte = lang === 'fr' ? 'o' : 'B';
      assert.equal(sizes[0], `0 ${byte}`);
      assert.equal(sizes[1], `512 ${byte}`);
      assert.match(sizes[2], lang === 'fr' ? /^100,00\sGo$/ : /^100[.,]00\sGB$/);
    },
  },
  {
    item: 'an address, a port and a device’s role show whole in every row, at 900 and 640 wide',
    replies: {
      cmd_list_configured_printers: ok([NETWORK_PRINTER, DOCUMENT_PRINTER]),
      cmd_discover_printers: ok([
        { ...DOCUMENT_PRINTER, device_id: 'net:10.0.0.251:9100', address: '10.0.0.251:9100' },
      ]),
      cmd_list_configured_scales: ok([
        {
          ...ADDED_SCALE,
          device_id: 'scale-ser:/dev/ttyS0',
          port: '/dev/ttyS0',
          name: 'Packing bench scale',
          is_default: false,
        },
        // The default one, under the name the page made: the card's head names its port.
        { ...ADDED_SCALE, device_id: 'scale-ser:/dev/ttyUSB0', name: 'USB serial scale (/dev/ttyUSB0)' },
      ]),
      cmd_discover_scales: ok([
        {
          device_id: 'scale-ser:0403:6001:A50285BI',
          name: 'FTDI FT232R USB UART',
          connection: 'serial',
          address: '/dev/ttyUSB3',
          state: 'ready',
          family: 'serial',
        },
      ]),
    },
    async check(hub, lang, d) {
      const { page } = hub;
      await page.keyboard.press('Escape');
      for (const width of [900, 640]) {
        await page.setViewportSize({ width, height: 700 });
        for (const block of ['printersBlock', 'scalesBlock']) {
          const list = block === 'printersBlock' ? '#printerList' : '#scaleList';
          if (!(await page.isVisible(list))) await page.click(`#${block} .block-toggle`);
          await hub.waitFor((l) => document.querySelector(`${l} .dev-row`), list);
          assert.deepEqual(await cutRowParts(page, `${list} .dev-row`), [], `${lang} ${width}: ${block}`);
          // The card's head: its counts and the default device's name.
          assert.deepEqual(await cutRowParts(page, `#${block} .block-toggle`), [], `${lang} ${width}: ${block} head`);
        }
        const docRows = await page.evaluate(() =>
          [...document.querySelectorAll('#printerList .printer-row')].map((r) => r.querySelector('.dev-row').innerText),
        );
        assert.ok(
          docRows.some((r) => r.includes('10.0.0.250:9100') && r.includes(d['status.tagDefaultDocument'])),
          `${lang} ${width}: ${docRows.join(' | ')}`,
        );
        const scales = await page.evaluate(() =>
          [...document.querySelectorAll('#scaleList .dev-row')].map((r) => r.innerText).join(' | '),
        );
        assert.ok(scales.includes('/dev/ttyS0'), `${lang} ${width}: ${scales}`);
        assert.ok(scales.includes(d['scale.defaultBadge']), `${lang} ${width}: ${scales}`);
        assert.ok((await hub.text('#scalesSum')).includes('/dev/ttyUSB0'), lang);
        for (const pane of ['printers', 'scales']) {
          await page.evaluate((p) => document.querySelector(`[data-add-pane="${p}"]`).click(), pane);
          const list = pane === 'printers' ? '#wizList' : '#addScaleList';
          await hub.waitFor((l) => document.querySelector(`${l} .dev-row .dev-detail`), list);
          assert.deepEqual(await cutRowParts(page, `${list} .dev-row`), [], `${lang} ${width}: ${pane} pane`);
          await page.keyboard.press('Escape');
        }
      }
    },
  },
  {
    item: 'a paper change asks for the paper the printer holds and says what the hub found waiting',
    replies: {
      cmd_list_configured_printers: ok([DOCUMENT_PRINTER]),
      cmd_get_paper_change_impact: ok({ cloudUnfit: null, spoolPending: 0 }),
    },
    async check(hub, lang, d) {
      const { page } = hub;
      await page.keyboard.press('Escape');
      // A station never paired: no cloud is linked, and nothing waits in a queue of its own.
      assert.equal(recorded.cmd_get_hub_info.paired, false);
      await page.click('#printersBlock .block-toggle');
      await hub.waitFor(() => document.querySelector('#printerList .paper-select'));
      await page.selectOption('#printerList .paper-select', '8.5x11');
      await hub.waitFor(() => !document.getElementById('confirmDialog').hidden);
      const asked = await hub.text('#confirmMessage');
      const paper = new Intl.NumberFormat(lang).format(8.5) + 'x11';
      const question = d['status.paperConfirm'].replace('{name}', 'Office laser').replace('{paper}', paper);
      assert.equal(asked, [question, d['status.paperNoneWaiting'], d['status.paperNoCloud']].join('\n'));
      assert.doesNotMatch(asked, ROLL_WORD[lang], lang);
      await page.click('#confirmCancel');
      assert.equal(await page.inputValue('#printerList .paper-select'), '');
    },
  },
  {
    item: 'regenerating the code of a station never paired says what is true for it',
    replies: { cmd_regenerate_pairing_code: ok('482913') },
    async check(hub, lang, d) {
      const { page } = hub;
      await page.keyboard.press('Escape');
      assert.equal(recorded.cmd_get_hub_info.paired, false);
      await page.click('#pairRegen');
      await hub.waitFor(() => document.querySelector('.toast-success'));
      assert.equal(await hub.text('.toast-success'), d['wiz.regenAlertUnpaired']);
      assert.equal(await hub.text('#pairingCode'), '482 913');
    },
  },
  {
    item: 'a scale named by the page follows the language, the kind said once; a typed name stays',
    // Added from the pane of the English page, and one the user named.
    replies: {
      cmd_list_configured_scales: ok([
        { ...ADDED_SCALE, device_id: 'scale-ser:/dev/ttyS0', port: '/dev/ttyS0', name: 'Serial scale (/dev/ttyS0)' },
        { ...ADDED_SCALE, is_default: false },
      ]),
    },
    async check(hub, lang, d) {
      const { page } = hub;
      await page.keyboard.press('Escape');
      await page.click('#scalesBlock .block-toggle');
      const rows = () =>
        page.evaluate(() =>
          [...document.querySelectorAll('#scaleList .scale-row .dev-row')].map((r) => [
            r.querySelector('.dev-name').textContent,
            r.innerText,
          ]),
        );
      for (const shown of [lang, lang === 'fr' ? 'ja' : 'fr']) {
        if (shown !== lang) {
          await switchLanguage(page, shown);
          await hub.waitFor((l) => document.documentElement.lang === l, shown);
        }
        const words = DICTIONARY[shown];
        const made = words['scale.madeName.serial_port'].replace('{path}', '/dev/ttyS0');
        const [first, second] = await rows();
        assert.equal(first[0], made, `${lang} → ${shown}`);
        assert.equal(first[1].split(words['scale.familySerial']).length - 1, 1, `${shown}: ${first[1]}`);
        assert.equal(first[1].split('/dev/ttyS0').length - 1, 1, `${shown}: ${first[1]}`);
        assert.equal(second[0], 'Bench', shown);
        assert.equal(await hub.text('#scalesSum'), '· ' + made);
        // Its settings form offers the name as the page says it.
        await page.click(`#scaleList .scale-row button:text-is("${words['scale.settings']}") >> nth=0`);
        await hub.waitFor(() => document.querySelector('#scaleList .serial-form'));
        assert.equal(await page.inputValue('#scaleList .serial-form input[type="text"]'), made);
        await page.click(`#scaleList .serial-form button:text-is("${words['scale.cancel']}")`);
      }
    },
  },
  {
    item: 'the process privacy warning names the accounts the check counts, each command whole and copyable',
    permissions: ['clipboard-read', 'clipboard-write'],
    replies: {
      cmd_run_selfcheck: ok({
        ...recorded.cmd_run_selfcheck,
        items: recorded.cmd_run_selfcheck.items.map((item) =>
          item.key === 'process_privacy' ? { ...item, result: 'warn', detail: 'proc_visible' } : item,
        ),
      }),
    },
    async check(hub, lang, d) {
      const { page } = hub;
      await page.keyboard.press('Escape');
      // The check counts every account but root and the program's own, service accounts too: the
      // warning does not say they are login accounts only.
      assert.doesNotMatch(d['selfcheck.reason.process_privacy'], LOGIN_ACCOUNTS_ONLY[lang]);
      assert.match(d['selfcheck.reason.process_privacy'], SERVICE_ACCOUNTS[lang]);
      await page.click('#selfcheckBlock .block-toggle');
      await hub.waitFor(() => document.querySelector('#selfcheckItems .selfcheck-fix'));
      const row = '#selfcheckItems .selfcheck-row:has(.selfcheck-cmd)';
      const said = await page.evaluate((r) => document.querySelector(r).innerText, row);
      assert.ok(said.includes(d['selfcheck.reason.process_privacy']), `${lang}: ${said}`);
      // The page's own quotes: none straight.
      assert.doesNotMatch(said, /["']/, `${lang}: ${said}`);
      for (const width of [900, 640]) {
        await page.setViewportSize({ width, height: 700 });
        const commands = await page.evaluate((r) => {
          return [...document.querySelectorAll(`${r} .selfcheck-cmd code`)].map((c) => {
            const range = document.createRange();
            range.selectNodeContents(c);
            const lines = new Set([...range.getClientRects()].map((x) => Math.round(x.top))).size;
            return [c.textContent, lines, c.scrollWidth <= c.clientWidth];
          });
        }, row);
        assert.deepEqual(
          commands,
          [
            ['proc /proc proc defaults,hidepid=2 0 0', 1, true],
            ['sudo mount -o remount,hidepid=2 /proc', 1, true],
          ],
          `${lang} ${width}`,
        );
      }
      await page.click(`${row} .selfcheck-cmd:last-child button`);
      await hub.waitFor(() => document.querySelector('.toast-success'));
      assert.equal(await hub.text('.toast-success'), d['selfcheck.copied']);
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'sudo mount -o remount,hidepid=2 /proc');
    },
  },
];

for (const lang of LANGS) {
  test(`a fresh station in ${lang}: each thing a new user meets is measured and in the language`, async (t) => {
    const d = DICTIONARY[lang];
    for (const c of FRESH_CASES) {
      await t.test(c.item, async (st) => {
        const hub = await openPage(browser(), {
          replies: { ...freshReplies(), ...(c.replies || {}) },
          storage: { 'quillory-hub-lang': lang },
          permissions: c.permissions,
        });
        st.after(() => hub.close());
        await hub.waitForCall('cmd_mark_app_ready');
        await hub.waitFor(() => !document.getElementById('addDeviceDialog').hidden);
        await c.check(hub, lang, d);
      });
    }
  });
}

test('a language change keeps an open scale form with what was typed, and redraws the log dialog', async (t) => {
  const replies = {
    ...freshReplies(),
    cmd_get_log_tail: ok(['2026-03-02 09:00:00 INFO 启动 hub']),
    cmd_get_log_path: ok('/home/u/.quillory-hub/hub.log'),
  };
  const hub = await openPage(browser(), { replies, storage: { 'quillory-hub-lang': 'ja' } });
  t.after(() => hub.close());
  const { page } = hub;
  await hub.waitForCall('cmd_mark_app_ready');
  await hub.waitFor(() => !document.getElementById('addDeviceDialog').hidden);
  await page.keyboard.press('Escape');
  await page.evaluate(() => document.querySelector('[data-add-pane="scales"]').click());
  await hub.waitFor(() => document.querySelector('#addScaleList .scale-row button'));
  await page.click('#addScaleList .scale-row button');
  await hub.waitFor(() => document.querySelector('#addScaleList .serial-form'));
  const form = '#addScaleList .serial-form';
  await page.fill(`${form} input[type="text"]`, 'Bench 2');
  await page.selectOption(`${form} select >> nth=1`, '4800');
  const switchTo = (lang) =>
    page.evaluate((l) => {
      const select = document.getElementById('langSelect');
      select.value = l;
      select.dispatchEvent(new Event('change'));
    }, lang);
  await switchTo('es');
  const es = DICTIONARY.es;
  await hub.waitFor(
    (title) => document.getElementById('addDeviceTitle').textContent.includes(title),
    es['status.scalesTitle'],
  );
  await hub.waitFor(
    (label) => document.querySelector('#addScaleList .serial-form .form-field span').textContent === label,
    es['scale.fProtocol'],
  );
  assert.equal(await page.locator(form).count(), 1);
  assert.equal(await page.inputValue(`${form} input[type="text"]`), 'Bench 2');
  assert.equal(await page.inputValue(`${form} select >> nth=1`), '4800');
  assertInLanguage('es', await visibleLines(page), 'scale form after the change');

  // A name the page suggested, never typed over, follows the language.
  await page.keyboard.press('Escape');
  await page.evaluate(() => document.querySelector('[data-add-pane="scales"]').click());
  await hub.waitFor(() => document.querySelector('#addScaleList .scale-row button'));
  await page.click('#addScaleList .scale-row button');
  await hub.waitFor(() => document.querySelector('#addScaleList .serial-form'));
  await switchTo('fr');
  const suggested = DICTIONARY.fr['scale.madeName.serial_port'].replace('{path}', '/dev/ttyS0');
  await hub.waitFor((name) => document.querySelector('#addScaleList .serial-form input').value === name, suggested);
  await page.keyboard.press('Escape');

  // The camera pane's message and choices follow, with the retention picked kept.
  await page.evaluate(() => document.querySelector('[data-add-pane="camera"]').click());
  await hub.waitFor(() => !document.getElementById('paneCamera').hidden);
  await page.selectOption('#lmRetention', '168');
  await page.click('#lmSave');
  await hub.waitFor(() => !document.getElementById('lmPaneMessage').hidden);
  await switchTo('en');
  const en = DICTIONARY.en;
  await hub.waitFor((text) => document.getElementById('lmPaneMessage').textContent === text, en['lm.noCameraFound']);
  assert.equal(await page.inputValue('#lmRetention'), '168');
  assert.equal(
    await page.evaluate(() => document.getElementById('lmRetention').selectedOptions[0].textContent),
    en['lm.ret7d'],
  );
  assert.equal(
    await page.evaluate(() => document.getElementById('lmDevicePick').options[0].textContent),
    en['lm.devicePickAuto'],
  );
  assertInLanguage('en', await visibleLines(page), 'camera pane after the change');
  await page.keyboard.press('Escape');

  // Every line of the open log dialog follows.
  await page.click('#logBtn');
  await hub.waitFor(() => document.getElementById('logPath').textContent !== '');
  await switchTo('pt');
  const pt = DICTIONARY.pt;
  await hub.waitFor((title) => document.getElementById('logTitle').textContent === title, pt['log.title']);
  assert.equal(await hub.text('#logPath'), pt['log.pathPrefix'] + '/home/u/.quillory-hub/hub.log');
  assert.equal(await hub.text('#logNote'), pt['log.supportNote']);
  // The log's own lines are the hub's, in Chinese: everything around them is the page's.
  const around = (await visibleLines(page)).filter((l) => l !== '2026-03-02 09:00:00 INFO 启动 hub');
  assertInLanguage('pt', around, 'log dialog after the change');
});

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
    // A camera entered by its address: the save has one to add.
    act: (page) =>
      page.evaluate(() => {
        const source = document.getElementById('lmSourceType');
        source.value = 'rtsp';
        source.dispatchEvent(new Event('change'));
        document.getElementById('lmDevice').value = 'rtsp://10.0.0.5/stream';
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
