// The harness's reuse of pages between cases: what one case set up or left running never reaches
// the next one that gets the same context.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { useBrowser, openPage, CLOCK_START } = require('./harness');

const browser = useBrowser();

const pageState = (page) =>
  page.evaluate(async () => ({
    width: innerWidth,
    height: innerHeight,
    dark: matchMedia('(prefers-color-scheme: dark)').matches,
    clipboard: (await navigator.permissions.query({ name: 'clipboard-read' })).state,
    fakeClock: '__pwClock' in globalThis,
  }));

test('a reused page drops the viewport, colour scheme and permissions of the case before', async (t) => {
  const first = await openPage(browser(), {
    viewport: { width: 1200, height: 640 },
    colorScheme: 'dark',
    permissions: ['clipboard-read'],
  });
  const context = first.context;
  try {
    assert.deepEqual(await pageState(first.page), {
      width: 1200,
      height: 640,
      dark: true,
      clipboard: 'granted',
      fakeClock: false,
    });
  } finally {
    await first.close();
  }
  const second = await openPage(browser());
  t.after(() => second.close());
  assert.equal(second.context, context, "the second case got the first one's context");
  assert.deepEqual(await pageState(second.page), {
    width: 900,
    height: 700,
    dark: false,
    clipboard: 'prompt',
    fakeClock: false,
  });
});

test('a clock case on a reused clock context starts at the same time, without the timers before', async (t) => {
  const first = await openPage(browser(), { clock: true });
  const context = first.context;
  try {
    await first.page.evaluate(() => setTimeout(() => window.__HUB_BRIDGE__.invoke('cmd_first').catch(() => {}), 1000));
    await first.page.clock.runFor(60000);
    await first.waitForCall('cmd_first');
    // Still pending when the case ends: it would fire as the next case sets up its clock.
    await first.page.evaluate(() => setTimeout(() => fetch('/left-behind.txt').catch(() => {}), 1000));
  } finally {
    await first.close();
  }

  const plain = await openPage(browser());
  t.after(() => plain.close());
  assert.notEqual(plain.context, context, 'a case without the clock never gets a clock context');
  assert.equal((await pageState(plain.page)).fakeClock, false);

  const second = await openPage(browser(), { clock: true });
  t.after(() => second.close());
  assert.equal(second.context, context, "the second clock case got the first one's context");
  assert.equal(await second.page.evaluate(() => Date.now()), Date.parse(CLOCK_START));
  await second.page.evaluate(() => setTimeout(() => window.__HUB_BRIDGE__.invoke('cmd_second').catch(() => {}), 1000));
  await second.page.clock.runFor(999);
  assert.ok(!(await second.commands()).includes('cmd_second'));
  await second.page.clock.runFor(1);
  await second.waitForCall('cmd_second');
  await second.page.clock.runFor(5000);
  assert.equal(await second.page.evaluate(() => Date.now()), Date.parse(CLOCK_START) + 6000);
  assert.deepEqual(
    second.requests.filter((url) => url.includes('left-behind')),
    [],
  );
});
