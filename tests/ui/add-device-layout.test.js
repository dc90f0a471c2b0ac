// The printers' add-device dialog in its first-run form, laid out in every language and window width:
// type cards read as one control, the actions share one row, placeholders show whole. Each case keeps
// a screenshot of the dialog for a person to look at.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const { REPO, useBrowser, openPage, ok, loadDictionary } = require('./harness');

const browser = useBrowser();

const ARTEFACTS = process.env.CORVANE_UI_ARTEFACTS || path.join(REPO, 'build', 'tests', 'ui-artefacts');
// The window's smallest size, its default size and a large screen.
const WINDOWS = [
  { width: 780, height: 600 },
  { width: 900, height: 700 },
  { width: 1280, height: 900 },
];

// Positions of what the checks compare, read in the page.
function measureDialog() {
  const dialog = document.querySelector('#addDeviceDialog .modal-box');
  const shown = (el) => el.getClientRects().length > 0;
  const rect = (r) => ({ left: r.left, right: r.right, top: r.top, bottom: r.bottom });
  const cards = [...dialog.querySelectorAll('.kind-option')].filter(shown).map((card) => {
    const title = card.querySelector('strong');
    const range = document.createRange();
    range.selectNodeContents(title);
    const lines = [...range.getClientRects()].filter((r) => r.width > 0);
    return {
      title: title.textContent.trim(),
      card: rect(card.getBoundingClientRect()),
      radio: rect(card.querySelector('input[type=radio]').getBoundingClientRect()),
      firstLine: rect(lines[0]),
      titleBox: rect(title.getBoundingClientRect()),
      description: rect(card.querySelector('.muted').getBoundingClientRect()),
    };
  });
  const actions = [...dialog.querySelectorAll('.modal-actions button')].filter(shown).map((b) => ({
    text: b.textContent,
    primary: b.classList.contains('primary'),
    box: rect(b.getBoundingClientRect()),
  }));
  const canvas = document.createElement('canvas').getContext('2d');
  const fields = [...dialog.querySelectorAll('input[placeholder]')].filter(shown).map((input) => {
    const style = getComputedStyle(input);
    canvas.font = [style.fontStyle, style.fontWeight, style.fontSize, style.fontFamily].join(' ');
    return {
      id: input.id,
      placeholder: input.placeholder,
      text: canvas.measureText(input.placeholder).width,
      room: input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight),
    };
  });
  return { lang: document.documentElement.lang, cards, actions, fields };
}

// Everything that is out of place, so that one run shows every fault.
function layoutFaults(m) {
  const faults = [];
  const expect = (holds, text) => holds || faults.push(text);
  expect(m.cards.length === 2, `${m.cards.length} type cards shown`);
  for (const c of m.cards) {
    const radioMiddle = (c.radio.top + c.radio.bottom) / 2;
    expect(
      radioMiddle >= c.firstLine.top && radioMiddle <= c.firstLine.bottom,
      `"${c.title}": radio (${c.radio.top}-${c.radio.bottom}) not beside the title's first line (${c.firstLine.top}-${c.firstLine.bottom})`,
    );
    expect(
      c.radio.right <= c.firstLine.left,
      `"${c.title}": radio (right ${c.radio.right}) not before the title (left ${c.firstLine.left})`,
    );
    const middle = (c.card.left + c.card.right) / 2;
    expect(
      c.firstLine.left < middle,
      `"${c.title}": title starts at ${c.firstLine.left}, right of the card's centre ${middle}`,
    );
    expect(
      c.description.top >= c.titleBox.bottom - 1,
      `"${c.title}": description (top ${c.description.top}) not under the title (bottom ${c.titleBox.bottom})`,
    );
  }
  expect(m.actions.length >= 2, `actions shown: ${JSON.stringify(m.actions.map((a) => a.text))}`);
  if (m.actions.length) {
    const rowTop = m.actions[0].box.top;
    for (const a of m.actions)
      expect(Math.abs(a.box.top - rowTop) <= 1, `action "${a.text}" at top ${a.box.top}, off the row at ${rowTop}`);
    const rightmost = m.actions.reduce((a, b) => (b.box.left > a.box.left ? b : a));
    expect(rightmost.primary, `the last action is "${rightmost.text}", not the primary one`);
  }
  expect(m.fields.length >= 1, 'no field with a placeholder shown');
  for (const f of m.fields) {
    expect(
      f.text <= f.room,
      `#${f.id} placeholder "${f.placeholder}" needs ${f.text.toFixed(1)}px, the field has ${f.room}px`,
    );
  }
  return faults;
}

test('first-run printer dialog: type cards, one row of actions, whole placeholders', async (t) => {
  fs.mkdirSync(ARTEFACTS, { recursive: true });
  for (const lang of loadDictionary().HUB_LANGS) {
    await t.test(lang, async (st) => {
      const hub = await openPage(browser(), {
        locale: lang,
        viewport: WINDOWS[0],
        replies: { cmd_get_setup_done: ok(false), cmd_discover_printers: ok([]) },
      });
      st.after(() => hub.close());
      const { page } = hub;
      await page.waitForSelector('#panePrinters', { state: 'visible' });
      await hub.waitFor(() => document.getElementById('wizRescan').disabled === false);
      const faults = [];
      for (const size of WINDOWS) {
        await page.setViewportSize(size);
        const label = `${lang} at ${size.width}x${size.height}`;
        const m = await page.evaluate(measureDialog);
        assert.equal(m.lang, lang);
        await page
          .locator('#addDeviceDialog .modal-box')
          .screenshot({ path: path.join(ARTEFACTS, `add-device-${lang}-${size.width}.png`) });
        faults.push(...layoutFaults(m).map((f) => `${label}: ${f}`));
      }
      assert.deepEqual(faults, []);
    });
  }
});
