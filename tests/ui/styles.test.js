// The style sheet with the brand's colours, the brand mark, narrow windows and layers.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { useBrowser, openPage } = require('./harness');

const browser = useBrowser();

const brandJs = (accent, accentDark) =>
  'window.__HUB_BRAND__ = ' +
  JSON.stringify({ id: 'probe', name: 'Probe Hub', short: 'Probe', accent, accentDark, downloadUrl: '' }) +
  ';';

// Parses a computed colour ("rgb(...)", "rgba(...)" or "color(srgb r g b)") into 0-255 channels.
function channels(css) {
  const srgb = css.match(/^color\(srgb ([\d.]+) ([\d.]+) ([\d.]+)/);
  if (srgb) return srgb.slice(1, 4).map((v) => Math.round(Number(v) * 255));
  const rgb = css.match(/^rgba?\((\d+(?:\.\d+)?), (\d+(?:\.\d+)?), (\d+(?:\.\d+)?)/);
  if (rgb) return rgb.slice(1, 4).map((v) => Math.round(Number(v)));
  throw new Error('unknown colour ' + css);
}

// A switch in its on state, as the cards draw it.
function addSwitch(page) {
  return page.evaluate(() => {
    document.body.insertAdjacentHTML(
      'beforeend',
      '<label class="switch" id="probeSwitch"><input type="checkbox" checked><span class="slider"></span></label>',
    );
  });
}

function accentUses(page) {
  return page.evaluate(() => {
    const style = (sel) => getComputedStyle(document.querySelector(sel));
    return {
      primary: style('#confirmOk').backgroundColor,
      outline: style('#printersBlock').borderTopColor,
      ring: style('#printersBlock').boxShadow,
      icon: style('#printersBlock .dev-icon').stroke,
      switchOn: style('#probeSwitch .slider').backgroundColor,
    };
  });
}

test('a red accent colours buttons, outlines and icons in both themes; switches keep their own colour', async (t) => {
  for (const scheme of ['light', 'dark']) {
    await t.test(scheme, async (st) => {
      const hub = await openPage(browser(), {
        colorScheme: scheme,
        assets: { 'brand.js': brandJs('#ff0000', '#aa0000') },
      });
      st.after(() => hub.close());
      const { page } = hub;
      assert.equal(await page.getAttribute('html', 'data-theme'), scheme === 'dark' ? 'dark' : null);
      await addSwitch(page);
      await page.click('#printersBlock .block-toggle');
      const used = await accentUses(page);
      assert.equal(used.primary, 'rgb(255, 0, 0)');
      assert.equal(used.outline, 'rgb(255, 0, 0)');
      assert.match(used.ring, /rgb\(255, 0, 0\)/);
      assert.equal(used.icon, 'rgb(255, 0, 0)');
      assert.equal(used.switchOn, 'rgb(0, 167, 154)');
    });
  }
});

test('accent text: the dark accent in light, the accent mixed with white in dark', async (t) => {
  const cases = [
    ['light', '#ff0000', '#aa0000', [170, 0, 0]],
    ['dark', '#ff0000', '#aa0000', [255, 140, 140]],
    ['dark', '#0000ff', '#0000aa', [140, 140, 255]],
  ];
  for (const [scheme, accent, accentDark, expected] of cases) {
    await t.test(`${scheme} ${accent}`, async (st) => {
      const hub = await openPage(browser(), {
        colorScheme: scheme,
        assets: { 'brand.js': brandJs(accent, accentDark) },
      });
      st.after(() => hub.close());
      const ink = await hub.page.evaluate(() => getComputedStyle(document.getElementById('stationBack')).color);
      const got = channels(ink);
      expected.forEach((v, i) => assert.ok(Math.abs(got[i] - v) <= 1, `${ink} vs ${expected}`));
    });
  }
});

test('a missing brand mark is hidden', async (t) => {
  const hub = await openPage(browser(), { assets: { 'brand.png': null } });
  t.after(() => hub.close());
  await hub.waitFor(() => document.getElementById('brandLogo').hidden);
  assert.equal(await hub.page.isVisible('#brandLogo'), false);
});

test('the brand mark is shown at 38 px with rounded corners', async (t) => {
  const hub = await openPage(browser());
  t.after(() => hub.close());
  await hub.waitFor(() => document.getElementById('brandLogo').complete);
  const logo = await hub.page.evaluate(() => {
    const img = document.getElementById('brandLogo');
    const s = getComputedStyle(img);
    return [img.hidden, img.naturalWidth, img.naturalHeight, s.width, s.height, s.borderTopLeftRadius];
  });
  assert.deepEqual(logo, [false, 192, 192, '38px', '38px', '10px']);
});

test('the pairing code shrinks below 640 px', async (t) => {
  const cases = [
    [600, '24px', '4px'],
    [639, '24px', '4px'],
    [640, '30px', '6px'],
    [900, '30px', '6px'],
  ];
  for (const [width, size, spacing] of cases) {
    await t.test(String(width), async (st) => {
      const hub = await openPage(browser(), { viewport: { width, height: 600 } });
      st.after(() => hub.close());
      const got = await hub.page.evaluate(() => {
        const s = getComputedStyle(document.getElementById('pairingCode'));
        return [s.fontSize, s.letterSpacing, s.fontWeight];
      });
      assert.deepEqual(got, [size, spacing, '700']);
    });
  }
});

test('layers: dialogs 50, the confirm dialog 90, toasts 100', async (t) => {
  const hub = await openPage(browser());
  t.after(() => hub.close());
  const { page } = hub;
  const layers = await page.evaluate(() => {
    document.body.insertAdjacentHTML(
      'beforeend',
      '<div class="modal" id="probeDialog"><div class="modal-box">x</div></div>',
    );
    askConfirm('above');
    showToast('top', 'info');
    const z = (el) => Number(getComputedStyle(el).zIndex);
    return [
      z(document.getElementById('probeDialog')),
      z(document.getElementById('confirmDialog')),
      z(document.getElementById('toasts')),
    ];
  });
  assert.deepEqual(layers, [50, 90, 100]);
  // The confirm dialog is what a click in the middle of the window hits, the toast what a click at its place hits.
  const hits = await page.evaluate(() => {
    const box = document.querySelector('#confirmDialog .modal-box').getBoundingClientRect();
    const toast = document.querySelector('.toast').getBoundingClientRect();
    const at = (x, y) => document.elementFromPoint(x, y);
    return [
      at(box.left + 4, box.top + 4).closest('#confirmDialog') !== null,
      at(toast.left + 4, toast.top + 4).classList.contains('toast'),
    ];
  });
  assert.deepEqual(hits, [true, true]);
});

test('fonts: each language its script’s faces first, a CJK sans-serif installed on the system in the stack', async (t) => {
  const hub = await openPage(browser());
  t.after(() => hub.close());
  const { page } = hub;
  const family = () => page.evaluate(() => getComputedStyle(document.body).fontFamily);
  await page.evaluate(() => setHubLang('zh'));
  assert.match(await family(), /"Noto Sans CJK SC"/);
  assert.doesNotMatch(await family(), /DejaVu|JP/);
  // A Latin language: Debian's Latin face before any CJK one, which only Han characters reach.
  for (const lang of ['en', 'es', 'pt', 'fr']) {
    await page.evaluate((l) => setHubLang(l), lang);
    const list = await family();
    assert.ok(list.indexOf('"DejaVu Sans"') >= 0 && list.indexOf('"DejaVu Sans"') < list.indexOf('CJK'), list);
  }
  await page.evaluate(() => setHubLang('ja'));
  assert.match(await family(), /"Noto Sans CJK JP"/);
  assert.doesNotMatch(await family(), /DejaVu|CJK SC/);
  const base = await page.evaluate(() => getComputedStyle(document.body).fontSize);
  assert.equal(base, '14px');
});
