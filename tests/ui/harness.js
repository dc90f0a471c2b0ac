// Runs the real page assets in headless Chromium with a stand-in for the
// program's bridge: scripted replies, a call log and pushed events.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const tls = require('node:tls');
const { execFileSync } = require('node:child_process');
const { before, after } = require('node:test');
const { chromium } = require('playwright-core');

const REPO = path.resolve(__dirname, '..', '..');
const UI_DIR = process.env.CORVANE_UI_DIR || path.join(REPO, 'build', 'app', 'ui', 'page');
// A secure origin, as the window's own hub:// scheme is.
const ORIGIN = 'https://hub.test';
const CLOCK_START = '2026-03-02T09:00:00Z';
const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.json': 'application/json',
};

// The files the window serves, as the build listed them beside the staged page.
function pageFiles() {
  return fs
    .readFileSync(path.join(UI_DIR, 'assets.txt'), 'utf8')
    .split('\n')
    .filter((name) => name !== '');
}

// The host sends the same policy as the page's meta element.
function pagePolicy() {
  const html = fs.readFileSync(path.join(UI_DIR, 'index.html'), 'utf8');
  const found = html.match(/http-equiv="Content-Security-Policy" content="([^"]+)"/);
  if (!found) throw new Error('index.html carries no Content-Security-Policy');
  return found[1];
}

// Scripted replies for the stand-in bridge.
const ok = (value) => ({ value: value === undefined ? null : value });
const fail = (text) => ({ error: text });
const hold = () => ({ hold: true });

const NORMAL_MODE = {
  mode: 'normal',
  class: 'no_peer',
  peer_version: null,
  probe_attempts: 1,
  probe_summary: '',
  port_takeover: false,
  import_failed: false,
  imported: false,
};

// A normal start with a running service and no devices.
function normalReplies() {
  return {
    cmd_get_startup_mode: ok(NORMAL_MODE),
    cmd_get_pairing_code: ok('234567'),
    cmd_get_hub_info: ok({
      version: '0.2.33',
      paired: true,
      ws_state: 'running',
      port_owner: null,
      port_takeover: null,
      settle: null,
    }),
    cmd_get_ws_status: ok({ state: 'running', port_owner: null, port_takeover: null }),
    cmd_list_configured_printers: ok([]),
    cmd_get_setup_done: ok(true),
    cmd_mark_app_ready: ok(null),
    // A stored self-check of the running version (no run at start) and no support request.
    cmd_get_selfcheck_state: ok({
      ran_at: '2026-03-02T08:00:00+00:00',
      hub_version: '0.2.33',
      overall: 'pass',
      items: [],
    }),
    cmd_get_diag_bundle_pending: ok([]),
  };
}

// Runs inside the page before any of its scripts.
function installStandIn(config) {
  const replies = config.replies;
  const log = [];
  const listeners = {};
  const held = [];
  let tick = 0;

  function answer(cmd, args) {
    const entry = {
      cmd,
      args: JSON.parse(JSON.stringify(args === undefined ? null : args)),
      started: ++tick,
      settled: null,
    };
    log.push(entry);
    let scripted = replies[cmd];
    if (Array.isArray(scripted)) scripted = scripted.length > 1 ? scripted.shift() : scripted[0];
    let pending;
    if (scripted === undefined || scripted === null) {
      pending = Promise.reject('command ' + cmd + ' not found');
    } else if (scripted.hold) {
      pending = new Promise((resolve, reject) => held.push({ cmd, resolve, reject }));
    } else if ('error' in scripted) {
      pending = Promise.reject(scripted.error);
    } else {
      pending = Promise.resolve(scripted.value);
    }
    return pending.then(
      (value) => {
        entry.settled = ++tick;
        return value;
      },
      (err) => {
        entry.settled = ++tick;
        throw err;
      },
    );
  }

  const stub = {
    log,
    setReply(cmd, scripted) {
      replies[cmd] = scripted;
    },
    release(cmd, scripted) {
      const i = held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error('no held call of ' + cmd);
      const [call] = held.splice(i, 1);
      if ('error' in scripted) call.reject(scripted.error);
      else call.resolve(scripted.value);
    },
    emit(event, payload) {
      (listeners[event] || []).forEach((handler) => handler(payload));
    },
    listenerCount(event) {
      return (listeners[event] || []).length;
    },
  };
  window.__bridgeStandIn = stub;

  function install() {
    if (config.kind === 'public') {
      window.__HUB_BRIDGE__ = {
        invoke: answer,
        listen(event, handler) {
          (listeners[event] = listeners[event] || []).push(handler);
        },
      };
    } else if (config.kind === 'internal') {
      window.webkit = {
        messageHandlers: {
          hub: {
            postMessage(message) {
              return answer(message.cmd, message.args).then((value) =>
                JSON.stringify(value === undefined ? null : value),
              );
            },
          },
        },
      };
    }
  }
  if (config.appearAfterMs > 0) setTimeout(install, config.appearAfterMs);
  else install();
}

function uiFile(name) {
  return path.join(UI_DIR, name);
}

// Bounds of the harness's own waits. Generous, since a loaded two-core machine may be slow, and each
// wait ends as soon as its condition holds. CORVANE_UI_WAIT_MS scales them for a slower machine.
const WAIT_MS = Number(process.env.CORVANE_UI_WAIT_MS) || 30000;
// How often a wait checks its condition inside the page (real time, also under the fake clock).
const POLL_MS = 20;

// Bounds a step of the harness itself, naming what it waited for.
async function bounded(what, promise, timeoutMs = WAIT_MS) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${timeoutMs} ms: ${what}`)), timeoutMs);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// Launches one browser for the tests of the calling file; `extraArgs` follow the harness's flags.
function useBrowser(extraArgs = []) {
  const holder = { browser: null };
  before(async () => {
    holder.browser = await bounded(
      'starting Chromium',
      chromium.launch({
        // Debian's headless Chromium, through a script that keeps Playwright's --disable-features.
        executablePath: path.join(__dirname, 'chromium.sh'),
        headless: true,
        chromiumSandbox: false,
        timeout: WAIT_MS * 2,
        args: [
          '--headless',
          '--no-sandbox',
          '--disable-gpu',
          '--disable-background-networking',
          '--disable-component-update',
          '--disable-sync',
          '--no-first-run',
          ...extraArgs,
        ],
      }),
      WAIT_MS * 2,
    );
  });
  after(async () => {
    if (holder.browser) await holder.browser.close();
  });
  return () => holder.browser;
}

// Pages kept for reuse, per browser: a new context with its page costs about twice the CPU of
// loading the page again in one that exists.
const pools = new WeakMap();

// What a context is made with. A case's viewport, colour scheme and permissions are set on its
// page; only the locale must be given to a new context, so contexts differ by it alone.
const DEFAULT_VIEWPORT = { width: 900, height: 700 };
const DEFAULT_SCHEME = 'light';

function contextOptions(o) {
  return {
    locale: o.locale || 'zh-CN',
    colorScheme: DEFAULT_SCHEME,
    viewport: DEFAULT_VIEWPORT,
    serviceWorkers: 'block',
  };
}

// The page's origin is served by a small HTTPS server of this process, reached through a proxy
// that each context is given, rather than by request interception: interception turns off the
// browser's cache, so every load would fetch and compile every module anew. Other origins are
// refused at the proxy. The certificate is made per test process and only this browser accepts it.
let tlsContext = null;
function pageTls() {
  if (tlsContext) return tlsContext;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-page-tls-'));
  try {
    const key = path.join(dir, 'key.pem');
    const cert = path.join(dir, 'cert.pem');
    execFileSync(
      'openssl',
      [
        'req',
        '-x509',
        '-newkey',
        'ec',
        '-pkeyopt',
        'ec_paramgen_curve:prime256v1',
        '-nodes',
        '-days',
        '2',
        '-subj',
        '/CN=hub.test',
        '-addext',
        'subjectAltName=DNS:hub.test',
        '-keyout',
        key,
        '-out',
        cert,
      ],
      { stdio: 'ignore' },
    );
    tlsContext = tls.createSecureContext({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  return tlsContext;
}

// One context with its page. `serving` says what the server answers: the current case's assets and
// request log, or nothing while the page waits between cases. A context that serves only the staged
// files lets the browser keep them in its cache (they never change within a run); one for cases
// with assets of their own keeps nothing, so no case loads another's files from the cache. A
// context that has had the fake clock keeps it (it cannot be removed), so only clock cases get it.
async function newSlot(browser, key, caching, clock) {
  const slot = { context: null, page: null, key, caching, clock, granted: false, serving: null };
  const policy = pagePolicy();
  const files = pageFiles();
  const site = http.createServer((req, res) => {
    const serving = slot.serving;
    const name = new URL(req.url, ORIGIN).pathname.replace(/^\//, '');
    let body;
    if (serving && Object.prototype.hasOwnProperty.call(serving.overrides, name)) body = serving.overrides[name];
    else if (serving && files.includes(name)) body = fs.readFileSync(uiFile(name));
    if (body === undefined || body === null) {
      res.writeHead(404, { 'cache-control': 'no-store' });
      res.end('not found');
      return;
    }
    const headers = { 'content-security-policy': policy, 'cache-control': slot.caching ? 'max-age=86400' : 'no-store' };
    const type = MIME[path.extname(name)];
    if (type) headers['content-type'] = type;
    res.writeHead(200, headers);
    res.end(body);
  });
  const sockets = new Set();
  const proxy = http.createServer((req) => req.socket.destroy());
  proxy.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    // The browser may drop a connection at any time (a context closing); that ends only the socket.
    socket.on('error', () => socket.destroy());
  });
  proxy.on('connect', (req, socket) => {
    if (req.url !== new URL(ORIGIN).host + ':443') return socket.destroy();
    socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    site.emit(
      'connection',
      new tls.TLSSocket(socket, { isServer: true, secureContext: pageTls(), ALPNProtocols: ['http/1.1'] }),
    );
  });
  await new Promise((resolve, reject) => {
    proxy.once('error', reject);
    proxy.listen(0, '127.0.0.1', resolve);
  });
  proxy.unref();
  try {
    slot.context = await browser.newContext({
      ...key,
      ignoreHTTPSErrors: true,
      proxy: { server: `http://127.0.0.1:${proxy.address().port}` },
    });
  } catch (err) {
    proxy.close();
    throw err;
  }
  slot.context.on('request', (request) => {
    if (slot.serving) slot.serving.requests.push(request.url());
  });
  slot.context.on('close', () => {
    proxy.close();
    for (const socket of sockets) socket.destroy();
  });
  slot.page = await slot.context.newPage();
  return slot;
}

// Page-level listeners a case may add; a reused page drops them all.
const PAGE_EVENTS = [
  'pageerror',
  'dialog',
  'console',
  'request',
  'response',
  'requestfailed',
  'requestfinished',
  'popup',
  'download',
  'filechooser',
];

// Returns a page to the pool: the case's scripts and listeners gone, its document stopped (every
// timer cleared, so nothing of it runs into the next case), emulation and permissions back to the
// context's. The next case's load clears the storage. Anything that cannot be undone (a fake clock
// in a context without one, a crash) closes the context instead. Stopping the document costs a
// small part of loading a blank one. A clock context's document is left for a blank one instead:
// the next case's clock set-up would run the old document's fake timers.
async function releaseSlot(pool, slot, scripts) {
  const { page, context } = slot;
  slot.serving = null;
  try {
    await bounded(
      'returning the page to the pool',
      (async () => {
        for (const script of scripts) await script.dispose();
        for (const event of PAGE_EVENTS) for (const listener of page.listeners(event)) page.off(event, listener);
        if (slot.clock) {
          await page.goto('about:blank', { timeout: WAIT_MS });
        } else {
          const clean = await page.evaluate(() => {
            for (let id = setTimeout(() => {}, 0); id > 0; id--) {
              clearTimeout(id);
              clearInterval(id);
            }
            return !('__pwClock' in globalThis);
          });
          if (!clean) throw new Error('page cannot be reused');
        }
        if (page.isClosed()) throw new Error('page cannot be reused');
        await page.emulateMedia({ media: null, colorScheme: DEFAULT_SCHEME, reducedMotion: null, forcedColors: null });
        await page.setViewportSize(DEFAULT_VIEWPORT);
        if (slot.granted) await context.clearPermissions();
        slot.granted = false;
        await page.mouse.move(-1, -1);
      })(),
    );
    pool.push(slot);
  } catch {
    await context.close().catch(() => {});
  }
}

// Opens the page. A case gets a context of its own when it asks for fresh: true; otherwise it may
// get the page of an earlier case of this file that had the same locale, also served (or did not
// serve) assets of its own and also ran (or did not run) on the fake clock, loaded anew with empty
// storage, without that case's scripts, assets, listeners, emulation or permissions. On a reused
// clock context the clock is set up again (install, then paused at the start), so the page starts
// at the same time as in a new one.
// options:
//   bridge: 'public' (default), 'internal' or 'none'; appearAfterMs: install it later
//   replies: command -> ok(v) | fail(text) | hold() | [reply, ...] (one per call, last repeats)
//            | undefined (not found); merged over a normal start unless bare: true
//   clock: true installs Playwright's fake clock, paused, before the page loads
//   fresh: true gives the case a new context (a case that changes page or context state
//          hub.close() cannot reset)
//   storage: local storage entries set before load
//   assets: file -> text/Buffer to serve instead, or null for "not found"
//   locale: the context's; colorScheme, viewport, permissions: set for this case only
//   initScripts: extra functions run in the page before its scripts
async function openPage(browser, options = {}) {
  const o = options;
  const key = contextOptions(o);
  const keyText = JSON.stringify(key);
  const reusable = !o.fresh;
  const caching = !o.assets;
  const clock = Boolean(o.clock);
  if (!pools.has(browser)) pools.set(browser, []);
  const pool = pools.get(browser);
  let slot = null;
  if (reusable) {
    const i = pool.findIndex((s) => s.caching === caching && s.clock === clock && JSON.stringify(s.key) === keyText);
    if (i >= 0) [slot] = pool.splice(i, 1);
  }
  if (!slot) slot = await bounded('creating a browser context', newSlot(browser, key, caching, clock));
  const { context, page } = slot;
  if (o.viewport) await page.setViewportSize(o.viewport);
  if (o.colorScheme && o.colorScheme !== DEFAULT_SCHEME) await page.emulateMedia({ colorScheme: o.colorScheme });
  if (o.permissions && o.permissions.length) {
    slot.granted = true;
    await context.grantPermissions(o.permissions);
  }
  const requests = [];
  slot.serving = { overrides: o.assets || {}, requests };
  const scripts = [];
  // Storage as a new context has it, for this load only (a reload within the case keeps it).
  const wipe = await page.addInitScript(() => {
    localStorage.clear();
    sessionStorage.clear();
    window.name = '';
  });
  if (o.clock) {
    // Paused: time moves only through page.clock.runFor / fastForward. Installed well before the
    // pause point, since a loaded machine can spend more than a second in between.
    await page.clock.install({ time: new Date('2026-03-02T08:50:00Z') });
    await page.clock.pauseAt(new Date(CLOCK_START));
  }
  if (o.storage) {
    scripts.push(
      await page.addInitScript((entries) => {
        for (const [k, v] of Object.entries(entries)) window.localStorage.setItem(k, v);
      }, o.storage),
    );
  }
  for (const script of o.initScripts || []) scripts.push(await page.addInitScript(script));
  const replies = Object.assign(o.bare ? {} : normalReplies(), o.replies || {});
  for (const [cmd, scripted] of Object.entries(replies)) if (scripted === undefined) delete replies[cmd];
  scripts.push(
    await page.addInitScript(installStandIn, {
      kind: o.bridge || 'public',
      appearAfterMs: o.appearAfterMs || 0,
      replies,
    }),
  );
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(err));
  await page.goto(ORIGIN + '/index.html', { timeout: WAIT_MS });
  await wipe.dispose();
  const close = reusable ? () => releaseSlot(pool, slot, scripts) : () => context.close();
  return new Hub(context, page, requests, pageErrors, close);
}

class Hub {
  constructor(context, page, requests, pageErrors, close) {
    this.context = context;
    this.page = page;
    this.requests = requests;
    this.pageErrors = pageErrors;
    this._close = close;
    this._closed = null;
  }

  // [{cmd, args, started, settled}]: started/settled are one shared counter.
  calls() {
    return bounded(
      'reading the call log',
      this.page.evaluate(() => window.__bridgeStandIn.log),
    );
  }

  async commands() {
    return (await this.calls()).map((c) => c.cmd);
  }

  reply(cmd, scripted) {
    return bounded(
      `scripting the reply to ${cmd}`,
      this.page.evaluate(([c, s]) => window.__bridgeStandIn.setReply(c, s), [cmd, scripted]),
    );
  }

  release(cmd, scripted) {
    return bounded(
      `releasing the held call of ${cmd}`,
      this.page.evaluate(([c, s]) => window.__bridgeStandIn.release(c, s), [cmd, scripted]),
    );
  }

  emit(event, payload) {
    return bounded(
      `emitting ${event}`,
      this.page.evaluate(([e, p]) => window.__bridgeStandIn.emit(e, p), [event, payload]),
    );
  }

  text(selector) {
    return this.page.locator(selector).textContent();
  }

  // Waits until fn(arg) is truthy in the page and returns its value. It checks inside the page on
  // the browser's real timers, so it also works while the page runs on a fake clock, without a
  // round trip per check. The bound is generous (a loaded machine may be slow); the error names the
  // condition. `what` describes it in that error instead of the function's source.
  async waitFor(fn, arg, timeoutMs = WAIT_MS, what = undefined) {
    try {
      const handle = await this.page.waitForFunction(fn, arg, { polling: POLL_MS, timeout: timeoutMs });
      const value = await handle.jsonValue();
      await handle.dispose();
      return value;
    } catch (err) {
      if (err && err.name === 'TimeoutError') {
        const shown = what || fn.toString() + (arg === undefined ? '' : ' with ' + JSON.stringify(arg));
        throw new Error(`timed out after ${timeoutMs} ms waiting for ${shown}`);
      }
      throw err;
    }
  }

  // Waits until the command has been called (count times).
  async waitForCall(cmd, count = 1) {
    try {
      return await this.waitFor(
        ([c, n]) => window.__bridgeStandIn.log.filter((e) => e.cmd === c).length >= n,
        [cmd, count],
        WAIT_MS,
        `${count} call(s) of ${cmd}`,
      );
    } catch (err) {
      const seen = await this.commands().catch(() => null);
      err.message += seen ? '; calls so far: ' + seen.join(', ') : '';
      throw err;
    }
  }

  // Ends the case: its context closes, or its page goes back to the pool. Safe to call twice.
  close() {
    if (!this._closed) this._closed = this._close();
    return this._closed;
  }
}

// The page's dictionary loaded in node, as a fresh copy. The module runs as a plain script in a
// context of the given globals: its JSON imports become the staged files' data, its exports plain
// declarations.
function loadDictionary(globals = {}) {
  const vm = require('node:vm');
  const context = vm.createContext(Object.assign({}, globals));
  const code = fs
    .readFileSync(uiFile('i18n.js'), 'utf8')
    .replace(
      /^import (\w+) from '\.\/([\w/]+\.json)' with \{ type: 'json' \};$/gm,
      (_, name, file) => `var ${name} = ${fs.readFileSync(uiFile(file), 'utf8')};`,
    )
    .replace(/^export /gm, '');
  if (/^(import|export)\b/m.test(code))
    throw new Error('i18n.js: an import or export the dictionary loader does not know');
  return vm.runInContext(
    code +
      '\n;({ HUB_LANGS, HUB_LANG_NAMES, HUB_I18N, t, hubLangFromOs, get hubLang() { return hubLang; }, set hubLang(v) { hubLang = v; } })',
    context,
  );
}

module.exports = {
  REPO,
  UI_DIR,
  ORIGIN,
  CLOCK_START,
  ok,
  fail,
  hold,
  NORMAL_MODE,
  normalReplies,
  useBrowser,
  openPage,
  loadDictionary,
  WAIT_MS,
  bounded,
  uiFile,
};
