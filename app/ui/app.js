// Behaviour of the page: boot order, the bridge to the program, brand, theme and
// language, toasts, the confirm dialog, the error net, views, the start-up gate,
// the status refresh cycle, collapsible blocks and polls. Cards build on these, each a
// module under cards/; the dictionary is i18n.js with its data under i18n/.
// Cards import this module and it imports the cards it boots: loading a module runs nothing but
// declarations (boot() is the last statement here), so the order modules load in does not matter.
import { loadBindings } from './cards/bindings.js';
import { lm, loadLumetraState, startCameraPoll, startHostPoll, wireCameraCard } from './cards/camera.js';
import { devices, drawDeviceCounts, openAddDevice, redrawAddDevice, wireAddDevice } from './cards/devices.js';
import { DIAG_POLL_MS, drawDiagRequests, pollDiagRequests } from './cards/diagnostics.js';
import {
  checkBrowserGrant, closeRenameDialog, copyPairingCode, drawHubInfo, drawPairingCode, drawServiceStatus,
  drawTakeoverNotice, forceTakeover, hubCards, loadIdentity, openRenameDialog, regeneratePairingCode,
  resolveBrowserGrant, saveRename, sendDiagnostics,
} from './cards/hub.js';
import { closeLogDialog, copyLog, downloadLog, drawLog, loadLog, openLogDialog } from './cards/log.js';
import { probePrinterPresence, redrawPrinterDetail, setPrinters, wirePrinterDetail, wiz } from './cards/printers.js';
import { drawScalePresence, onScalePreview, reloadScales } from './cards/scales.js';
import { drawSelfcheck, runSelfcheck, startSelfcheckCard } from './cards/selfcheck.js';
import { station, wireStation } from './cards/station.js';
import { pollUpdateStatusSoon, redrawReleaseNotes, startUpdateCard, wireUpdateCard } from './cards/update.js';
import {
  applyI18n, HUB_I18N, HUB_LANG_NAMES, HUB_LANGS, hubLang, hubLangFromOs, setHubLang, t,
} from './i18n.js';

// ---------------------------------------------------------------------------
// Page-wide state

export var pageState = {
  startupMode: null, // cached so the yield view can be redrawn in another language
  yielded: false,
  wsState: null, // last service state and port owner seen
  portOwner: null,
  view: 'status',
  firstRunOffered: false, // the first-run add-device dialog was opened in this page life
};

// ---------------------------------------------------------------------------
// Small helpers

export function byId(id) {
  return document.getElementById(id);
}

// Local storage may be missing or refuse access; the page works without it.
export function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

export function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
    return true;
  } catch (e) {
    return false;
  }
}

export function storageRemove(key) {
  try {
    window.localStorage.removeItem(key);
  } catch (e) {
    // nothing to clean up then
  }
}

// Fills each {name} placeholder of a dictionary text once, in one pass, so a
// value that itself looks like a placeholder is never filled again.
export function fmt(text, values) {
  var used = {};
  var vals = values || {};
  return String(text).replace(/\{([A-Za-z]+)\}/g, function (whole, name) {
    if (used[name] || !Object.prototype.hasOwnProperty.call(vals, name)) return whole;
    used[name] = true;
    return String(vals[name]);
  });
}

// The text of a failure, whatever shape it arrived in.
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return err == null ? '' : String(err);
}

// A failure the hub reported, said in the page's language. A code the dictionary knows (sent beside
// the hub's sentence, or as the whole text) gives its text; the hub's own sentences are Chinese
// (they are its log's): the Chinese page shows them, another language gets the general sentence
// that the details are in the log. `detail` is the dictionary key of that sentence after a prefix
// ("…failed: ") or alone.
export function hubFailureText(err, detail) {
  var text = errorText(err).trim();
  var code = err && typeof err === 'object' && typeof err.code === 'string' ? err.code : '';
  var known = function (c) { return c !== '' && t('hubError.' + c) !== 'hubError.' + c; };
  if (known(code) && (hubLang !== 'zh' || text === '')) return t('hubError.' + code);
  if (/^[A-Za-z][A-Za-z0-9]*(_[A-Za-z0-9]+)+$/.test(text) && known(text)) return t('hubError.' + text);
  // The page's own texts (a missing bridge, a time-out) are in its language already.
  if (text !== '' && Object.values(HUB_I18N[hubLang] || {}).indexOf(text) >= 0) return text;
  if (hubLang === 'zh' && text !== '') return text;
  return t(detail || 'sys.failedSeeLog');
}

// ---------------------------------------------------------------------------
// Calling the program

var BRIDGE_LOOK_MS = 100;
var BRIDGE_WAIT_MS = 5000;
var bridgeWait = null;

// The public invoke function first, then the internal message handler.
function findBridgeInvoke() {
  var pub = window.__HUB_BRIDGE__;
  if (pub && typeof pub.invoke === 'function') {
    return function (cmd, args) {
      return pub.invoke(cmd, args);
    };
  }
  var handlers = window.webkit && window.webkit.messageHandlers;
  var hub = handlers && handlers.hub;
  if (hub && typeof hub.postMessage === 'function') {
    return function (cmd, args) {
      // The internal handler answers with the result's JSON text.
      return Promise.resolve(hub.postMessage({ cmd: cmd, args: args })).then(function (answer) {
        return typeof answer === 'string' ? JSON.parse(answer) : answer;
      });
    };
  }
  return null;
}

// Looks for the bridge every 100 ms for at most 5 s; the outcome, found or
// missing, is kept for the life of the page.
function waitForBridge() {
  if (!bridgeWait) {
    bridgeWait = new Promise(function (resolve, reject) {
      var started = Date.now();
      (function look() {
        var invoke = findBridgeInvoke();
        if (invoke) return resolve(invoke);
        if (Date.now() - started >= BRIDGE_WAIT_MS) return reject(t('sys.bridgeMissing'));
        setTimeout(look, BRIDGE_LOOK_MS);
      })();
    });
    // Each caller gets the failure through its own call.
    bridgeWait.catch(function () {});
  }
  return bridgeWait;
}

// A failure the hub coded arrives as the JSON text {"code", "message"}: it becomes an object that
// reads as its message (errorText, string concatenation) and keeps its code. Any other failure
// stays its text.
function hubFailure(err) {
  var text = errorText(err);
  if (text.charAt(0) !== '{') return text;
  var parsed = null;
  try {
    parsed = JSON.parse(text);
  } catch (e) {
    return text;
  }
  if (!parsed || typeof parsed.code !== 'string' || typeof parsed.message !== 'string') return text;
  return {
    code: parsed.code,
    message: parsed.message,
    toString: function () {
      return parsed.message;
    },
  };
}

// Resolves with the command's JSON result; rejects with its error text, or a coded failure
// (see hubFailure).
export function hubCall(cmd, args) {
  return waitForBridge()
    .then(function (invoke) {
      return invoke(cmd, args == null ? {} : args);
    })
    .catch(function (err) {
      throw hubFailure(err);
    });
}

// Subscribes to a program event. Without an event facility nothing happens and
// the polls carry on; a throwing handler does not disturb the others.
export function hubListen(event, handler) {
  waitForBridge().then(
    function () {
      var pub = window.__HUB_BRIDGE__;
      if (!pub || typeof pub.listen !== 'function') return;
      try {
        pub.listen(event, function (payload) {
          try {
            handler(payload == null ? {} : payload);
          } catch (err) {
            console.error('handler of ' + event + ' failed:', err);
          }
        });
      } catch (err) {
        console.error('cannot listen to ' + event + ':', err);
      }
    },
    function () {}
  );
}

// ---------------------------------------------------------------------------
// Toasts

var TOAST_MS = { success: 3500, info: 3500, error: 6000 };

// kind: 'success', 'error' or 'info'. Text only, line breaks kept by the style.
export function showToast(text, kind) {
  var k = Object.prototype.hasOwnProperty.call(TOAST_MS, kind) ? kind : 'info';
  var toast = document.createElement('div');
  toast.className = 'toast toast-' + k;
  toast.setAttribute('role', k === 'error' ? 'alert' : 'status');
  toast.textContent = String(text);
  var timer = setTimeout(remove, TOAST_MS[k]);
  function remove() {
    clearTimeout(timer);
    toast.remove();
  }
  toast.addEventListener('click', remove);
  byId('toasts').appendChild(toast);
  return toast;
}

// ---------------------------------------------------------------------------
// Dialogs: each closes with Escape (the topmost open one), its close control and a click on its
// backdrop, through the one close function its card gives.

var dialogClosers = [];

export function registerDialog(id, close) {
  var dialog = byId(id);
  dialogClosers.push({ dialog: dialog, close: close });
  dialog.addEventListener('click', function (ev) {
    if (ev.target === dialog) close();
  });
}

function closeTopDialog(ev) {
  if (ev.key !== 'Escape') return;
  // The confirm dialog sits above the others; then the last one in the page's order.
  var open = dialogClosers.filter(function (d) {
    return !d.dialog.hidden;
  });
  if (open.length === 0) return;
  var top = open.find(function (d) {
    return d.dialog.id === 'confirmDialog';
  }) || open[open.length - 1];
  ev.preventDefault();
  top.close();
}

// ---------------------------------------------------------------------------
// Confirm dialog

var answerPendingConfirm = null;

// Resolves true for OK, false for Cancel or a click on the backdrop.
export function askConfirm(message) {
  // One dialog: a new question answers an unanswered one with "no".
  if (answerPendingConfirm) answerPendingConfirm(false);
  var dialog = byId('confirmDialog');
  var ok = byId('confirmOk');
  var cancel = byId('confirmCancel');
  byId('confirmMessage').textContent = String(message);
  dialog.hidden = false;
  return new Promise(function (resolve) {
    function finish(answer) {
      ok.removeEventListener('click', onOk);
      cancel.removeEventListener('click', onCancel);
      if (answerPendingConfirm === finish) answerPendingConfirm = null;
      dialog.hidden = true;
      resolve(answer);
    }
    function onOk() {
      finish(true);
    }
    function onCancel() {
      finish(false);
    }
    ok.addEventListener('click', onOk);
    cancel.addEventListener('click', onCancel);
    answerPendingConfirm = finish;
    ok.focus();
  });
}

// ---------------------------------------------------------------------------
// Global error net

var ERROR_REPEAT_MS = 3000;
var errorsShownAt = {};

function reportPageError(err) {
  var message = '';
  if (typeof err === 'string') message = err;
  else if (err && typeof err.message === 'string') message = err.message;
  if (!message) message = 'unknown error';
  var text = t('sys.errorPrefix') + message;
  var now = Date.now();
  if (errorsShownAt[text] !== undefined && now - errorsShownAt[text] < ERROR_REPEAT_MS) return;
  Object.keys(errorsShownAt).forEach(function (shown) {
    if (now - errorsShownAt[shown] >= ERROR_REPEAT_MS) delete errorsShownAt[shown];
  });
  errorsShownAt[text] = now;
  showToast(text, 'error');
}

function installErrorNet() {
  window.addEventListener('error', function (ev) {
    reportPageError(ev.error || ev.message);
  });
  window.addEventListener('unhandledrejection', function (ev) {
    reportPageError(ev.reason);
  });
}

// ---------------------------------------------------------------------------
// Copy to clipboard

// Resolves true when the text reached the clipboard; the caller shows the toast.
export async function copyText(text) {
  var value = String(text);
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      await navigator.clipboard.writeText(value);
      return true;
    }
  } catch (e) {
    // fall back to the copy command below
  }
  var area = document.createElement('textarea');
  area.value = value;
  area.setAttribute('readonly', '');
  area.className = 'offscreen';
  document.body.appendChild(area);
  area.select();
  var copied = false;
  try {
    copied = document.execCommand('copy') === true;
  } catch (e) {
    copied = false;
  }
  area.remove();
  return copied;
}

// ---------------------------------------------------------------------------
// Theme

var darkSchemeQuery = null;
var themeChosenHere = null; // the pressed choice, for when storage refuses it

function chosenTheme() {
  var stored = storageGet('hub-theme');
  if (stored === 'dark' || stored === 'light') return stored;
  return themeChosenHere;
}

function applyTheme() {
  var theme = chosenTheme();
  if (!theme) theme = darkSchemeQuery && darkSchemeQuery.matches ? 'dark' : 'light';
  var root = document.documentElement;
  if (theme === 'dark') root.setAttribute('data-theme', 'dark');
  else root.removeAttribute('data-theme');
  var button = byId('themeBtn');
  if (button) button.textContent = theme === 'dark' ? '☀' : '☾';
}

// Follows the system's light/dark setting for as long as no choice is stored.
function followSystemTheme() {
  try {
    darkSchemeQuery = window.matchMedia('(prefers-color-scheme: dark)');
  } catch (e) {
    darkSchemeQuery = null;
  }
  if (darkSchemeQuery && typeof darkSchemeQuery.addEventListener === 'function') {
    darkSchemeQuery.addEventListener('change', function () {
      if (!chosenTheme()) applyTheme();
    });
  }
}

function toggleTheme() {
  var next = document.documentElement.getAttribute('data-theme') === 'dark' ? 'light' : 'dark';
  themeChosenHere = next;
  storageSet('hub-theme', next);
  applyTheme();
}

// ---------------------------------------------------------------------------
// Brand

function brandRecord() {
  var brand = window.__HUB_BRAND__;
  return brand && typeof brand === 'object' ? brand : null;
}

function brandShortName() {
  var brand = brandRecord();
  return brand && typeof brand.short === 'string' && brand.short ? brand.short : 'Corvane';
}

// Rewrites the default brand's product names in every text of every language.
// One pass, so a full name that contains "Corvane" is not rewritten twice.
function rebrandDictionary(name, short) {
  HUB_LANGS.forEach(function (lang) {
    var table = HUB_I18N[lang];
    Object.keys(table).forEach(function (key) {
      table[key] = table[key].replace(/Quillory Corvane|Corvane/g, function (found) {
        return found === 'Corvane' ? short : name;
      });
    });
  });
}

function applyBrand() {
  try {
    var brand = brandRecord();
    if (!brand || !brand.id) return;
    var name = typeof brand.name === 'string' ? brand.name : '';
    var short = typeof brand.short === 'string' ? brand.short : '';
    if (name) {
      document.title = name;
      byId('brandLogo').alt = name;
    }
    if (short) byId('productTitle').textContent = short;
    var rootStyle = document.documentElement.style;
    if (brand.accent) rootStyle.setProperty('--teal', String(brand.accent));
    if (brand.accentDark) rootStyle.setProperty('--teal-dark', String(brand.accentDark));
    if (brand.id !== 'quillory' && name && short) rebrandDictionary(name, short);
  } catch (e) {
    // A broken brand record leaves the default look.
  }
}

// ---------------------------------------------------------------------------
// Language

function fillLanguageSelector() {
  var selector = byId('langSelect');
  selector.textContent = '';
  HUB_LANGS.forEach(function (lang) {
    var option = document.createElement('option');
    option.value = lang;
    option.textContent = HUB_LANG_NAMES[lang];
    selector.appendChild(option);
  });
  selector.value = hubLang;
}

// Texts drawn by script follow the new language on their next draw.
function redrawAfterLanguageChange() {
  if (pageState.yielded) {
    renderYieldView(pageState.startupMode);
    return;
  }
  drawTakeoverNotice();
  drawSelfcheck();
  drawDiagRequests();
  drawDeviceCounts();
  if (!byId('logDialog').hidden) drawLog();
  redrawAddDevice();
  redrawPrinterDetail();
  refreshStatus();
  loadLumetraState();
  pollUpdateStatusSoon();
  redrawReleaseNotes();
}

// ---------------------------------------------------------------------------
// Views

var VIEW_IDS = { status: 'statusView', station: 'stationView', yield: 'yieldView' };

// The yield view is final: nothing replaces it once shown.
export function showView(name) {
  if (!VIEW_IDS[name] || (pageState.yielded && name !== 'yield')) return;
  Object.keys(VIEW_IDS).forEach(function (view) {
    byId(VIEW_IDS[view]).hidden = view !== name;
  });
  pageState.view = name;
}

// ---------------------------------------------------------------------------
// Collapsible blocks: one open at a time, outlined while open.

function setBlockOpen(block, open) {
  block.classList.toggle('open', open);
  var toggle = block.querySelector('.block-toggle');
  if (toggle) toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
  var body = block.querySelector('.block-body');
  if (body) body.hidden = !open;
}

// Cards that care (the update card's header button) listen for 'blocktoggle'.
function toggleBlock(block, open) {
  var opening = open === undefined ? !block.classList.contains('open') : open;
  if (opening) {
    document.querySelectorAll('[data-block].open').forEach(function (other) {
      if (other === block) return;
      setBlockOpen(other, false);
      other.dispatchEvent(new CustomEvent('blocktoggle', { detail: { open: false } }));
    });
  }
  setBlockOpen(block, opening);
  block.dispatchEvent(new CustomEvent('blocktoggle', { detail: { open: opening } }));
}

function wireBlocks() {
  document.querySelectorAll('[data-block]').forEach(function (block) {
    setBlockOpen(block, false);
    var toggle = block.querySelector('.block-toggle');
    if (toggle) {
      toggle.addEventListener('click', function () {
        toggleBlock(block);
      });
    }
  });
}

// ---------------------------------------------------------------------------
// Polls

// Runs task every periodMs. Options: immediate (run once now), pauseWhenYielded,
// pauseWhenHidden, oneAtATime (skip a round while the previous run is in flight).
// A failing task is logged only: polls read optional data.
export function startPoll(task, periodMs, options) {
  var opts = options || {};
  var inFlight = 0;
  function tick() {
    if (opts.pauseWhenYielded && pageState.yielded) return;
    if (opts.pauseWhenHidden && document.hidden) return;
    if (opts.oneAtATime && inFlight > 0) return;
    inFlight += 1;
    Promise.resolve()
      .then(task)
      .catch(function (err) {
        console.warn('poll failed:', err);
      })
      .then(function () {
        inFlight -= 1;
      });
  }
  var timer = setInterval(tick, periodMs);
  if (opts.immediate) tick();
  return {
    stop: function () {
      clearInterval(timer);
    },
  };
}

// ---------------------------------------------------------------------------
// Start-up gate, yield view and migration notice

function renderYieldView(mode) {
  var m = mode || {};
  var cls = typeof m.class === 'string' ? m.class : '';
  var kind = cls === 'family' || cls === 'legacy' ? cls : 'foreign';
  byId('yieldTitle').textContent = t('yield.' + kind + 'Title');
  byId('yieldBody').textContent = t('yield.' + kind + 'Body');
  byId('yieldRestart').hidden = kind === 'family';

  var peer = m.peer_version;
  var peerLine = byId('yieldPeer');
  peerLine.textContent = peer ? brandShortName() + ' v' + peer : '';
  peerLine.hidden = !peer;

  var parts = [];
  var classKey = 'yield.class.' + cls;
  if (cls && t(classKey) !== classKey) parts.push(t(classKey));
  if (m.probe_summary) parts.push(String(m.probe_summary));
  var diagLine = byId('yieldDiag');
  diagLine.textContent = parts.length ? t('yield.diagLabel') + ' — ' + parts.join(' · ') : '';
  diagLine.hidden = parts.length === 0;
}

function showMigrationNotice(mode) {
  var banner = byId('migrationBanner');
  var text = byId('migrationText');
  var close = byId('migrationClose');
  var key = null;
  if (mode && mode.import_failed) {
    banner.className = 'banner banner-err';
    key = 'migration.importFailed';
    close.hidden = true;
  } else if (mode && mode.imported) {
    banner.className = 'banner banner-ok';
    key = 'migration.imported';
    close.hidden = false;
  }
  if (!key) return;
  // Marked like a static text so a language change redraws it.
  text.setAttribute('data-i18n', key);
  text.textContent = t(key);
  banner.hidden = false;
}

async function startupGate() {
  var mode = null;
  try {
    mode = await hubCall('cmd_get_startup_mode');
  } catch (e) {
    mode = null; // an older program without the command starts normally
  }
  pageState.startupMode = mode;
  if (mode && mode.mode === 'yielded') {
    pageState.yielded = true;
    renderYieldView(mode);
    showView('yield');
    return;
  }
  // The log dialog belongs to a normal start; a yielded page offers the log folder instead.
  byId('logBtn').hidden = false;
  showMigrationNotice(mode);
  hubCards.takeoverAtStart = !!(mode && mode.port_takeover);
  drawTakeoverNotice();
  await refreshStatus();
  try {
    await hubCall('cmd_mark_app_ready');
  } catch (e) {
    // the health signal is optional
  }
  startUpdateCard();
  startSupportCards();
}

// ---------------------------------------------------------------------------
// Small drawing helpers: every outside text goes in as text, never as markup.

export function el(tag, className, text) {
  var node = document.createElement(tag);
  if (className) node.className = className;
  if (text != null) node.textContent = String(text);
  return node;
}

export function button(key, className, onClick) {
  var b = el('button', 'btn' + (className ? ' ' + className : ''), t(key));
  b.type = 'button';
  if (onClick) b.addEventListener('click', onClick);
  return b;
}

export function setDot(dot, cls) {
  dot.className = dot.className.replace(/\bdot-(ok|err|warn|off)\b/g, '').trim() + ' ' + cls;
}

export function pad2(n) {
  return (n < 10 ? '0' : '') + n;
}

// Local hours and minutes; empty for a missing time.
export function clockTime(ms) {
  if (typeof ms !== 'number' || !isFinite(ms)) return '';
  var d = new Date(ms);
  return pad2(d.getHours()) + ':' + pad2(d.getMinutes());
}

export function isLinuxPage() {
  return /Linux/.test(navigator.userAgent || '');
}

export function str(value) {
  return value == null ? '' : String(value);
}

// ---------------------------------------------------------------------------
// Status refresh cycle

function drawRefreshFailure(err) {
  var code = byId('pairingCode');
  code.textContent = t('status.loadFail');
  code.title = err;
  byId('printerList').textContent = t('status.loadFailPrefix') + err;
}

// Steps run in order, each awaited; any failure of the first five is drawn
// into the pairing code and the printer list.
export async function refreshStatus() {
  if (pageState.yielded) return;
  try {
    drawPairingCode(await hubCall('cmd_get_pairing_code'));
    drawHubInfo(await hubCall('cmd_get_hub_info'));
    try {
      var ws = (await hubCall('cmd_get_ws_status')) || {};
      drawServiceStatus(ws.state, ws.port_owner, ws.port_takeover);
    } catch (e) {
      // the hub information above already gave a state
    }
    setPrinters(await hubCall('cmd_list_configured_printers'));
    probePrinterPresence();
    await reloadScales();
    var setupDone = await hubCall('cmd_get_setup_done');
    showView('status');
    // Offered once per page life: a closed dialog stays closed until the user opens it again.
    if (setupDone === false && devices.pane == null && !pageState.firstRunOffered) {
      pageState.firstRunOffered = true;
      openAddDevice('printers');
    }
  } catch (err) {
    drawRefreshFailure(errorText(err));
  }
  loadIdentity();
  loadBindings();
  checkBrowserGrant();
}


// ---------------------------------------------------------------------------
// Boot

function drawLoadingPlaceholders() {
  byId('pairingCode').textContent = '······';
  byId('pairFact').textContent = '';
  byId('pairState').textContent = t('status.loading');
  byId('printerList').textContent = t('status.loading');
}

function wireStaticControls() {
  byId('themeBtn').addEventListener('click', toggleTheme);

  var selector = byId('langSelect');
  selector.addEventListener('change', function () {
    setHubLang(selector.value);
    redrawAfterLanguageChange();
  });

  // A missing brand mark leaves no broken image behind.
  var logo = byId('brandLogo');
  logo.addEventListener('error', function () {
    logo.hidden = true;
  });
  if (logo.complete && logo.naturalWidth === 0) logo.hidden = true;

  byId('migrationClose').addEventListener('click', function () {
    byId('migrationBanner').hidden = true;
  });

  [
    ['yieldViewLog', 'cmd_open_log_dir'],
    ['yieldExit', 'cmd_exit_app'],
    ['yieldRestart', 'cmd_restart_app'],
  ].forEach(function (pair) {
    byId(pair[0]).addEventListener('click', function () {
      hubCall(pair[1]).catch(function () {});
    });
  });

  byId('stationBack').addEventListener('click', function () {
    showView('status');
  });

  byId('takeoverBtn').addEventListener('click', forceTakeover);
  byId('diagSendBtn').addEventListener('click', sendDiagnostics);
  byId('pairCopy').addEventListener('click', copyPairingCode);
  byId('pairRegen').addEventListener('click', regeneratePairingCode);
  byId('grantAllow').addEventListener('click', function () {
    resolveBrowserGrant(true);
  });
  byId('grantDeny').addEventListener('click', function () {
    resolveBrowserGrant(false);
  });

  byId('renameBtn').addEventListener('click', openRenameDialog);
  byId('renameCancel').addEventListener('click', closeRenameDialog);
  byId('renameSave').addEventListener('click', saveRename);
  registerDialog('renameDialog', closeRenameDialog);
  registerDialog('confirmDialog', function () {
    if (answerPendingConfirm) answerPendingConfirm(false);
  });
  document.addEventListener('keydown', closeTopDialog);

  wirePrinterDetail();
  wireAddDevice();
  wireCameraCard();
  wireBlocks();
  wireStation();
  wireSupportCards();
  wireUpdateCard();
}

function wireSupportCards() {
  byId('selfcheckRerun').addEventListener('click', runSelfcheck);
  byId('logBtn').addEventListener('click', openLogDialog);
  byId('logClose').addEventListener('click', closeLogDialog);
  byId('logRefresh').addEventListener('click', loadLog);
  byId('logCopy').addEventListener('click', copyLog);
  byId('logDownload').addEventListener('click', downloadLog);
  byId('logSearch').addEventListener('input', drawLog);
  byId('logLevel').addEventListener('change', drawLog);
  registerDialog('logDialog', closeLogDialog);
}

// The support cards' start after a normal start: the self-check card and the request poll.
function startSupportCards() {
  startSelfcheckCard();
  startPoll(pollDiagRequests, DIAG_POLL_MS, { immediate: true, pauseWhenYielded: true, oneAtATime: true });
}

// Polls of the hub cards and the device section.
function startCardPolls() {
  // Grant requests expire after 60 s, so they are looked for even in the tray.
  startPoll(checkBrowserGrant, 2000, { pauseWhenYielded: true, oneAtATime: true });
  startPoll(loadBindings, 30000, { pauseWhenYielded: true, pauseWhenHidden: true });
  startPoll(drawScalePresence, 20000, {});
}

// Names that scripts from outside the page (its tests, the web inspector) call: a module's names
// are not the window's by themselves.
function publishPageNames() {
  Object.assign(window, {
    askConfirm: askConfirm,
    copyText: copyText,
    hubCall: hubCall,
    hubListen: hubListen,
    lm: lm,
    loadLumetraState: loadLumetraState,
    pageState: pageState,
    refreshStatus: refreshStatus,
    reloadScales: reloadScales,
    showToast: showToast,
    showView: showView,
    startPoll: startPoll,
    wiz: wiz,
    HUB_LANGS: HUB_LANGS,
    HUB_LANG_NAMES: HUB_LANG_NAMES,
    HUB_I18N: HUB_I18N,
    hubLangFromOs: hubLangFromOs,
    t: t,
    setHubLang: setHubLang,
    applyI18n: applyI18n,
  });
  Object.defineProperty(window, 'hubLang', {
    get: function () {
      return hubLang;
    },
  });
}

function boot() {
  publishPageNames();
  followSystemTheme();
  applyTheme();
  installErrorNet();
  hubListen('scale-preview', onScalePreview);
  wireStaticControls();
  applyBrand();
  applyI18n();
  fillLanguageSelector();
  drawLoadingPlaceholders();
  startupGate();
  startCameraPoll();
  applyTheme();
  startHostPoll();
  storageRemove('hub-scanners-v1');
  startCardPolls();
}

boot();
