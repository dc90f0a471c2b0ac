// Behaviour of the page: boot order, the bridge to the program, brand, theme and
// language, toasts, the confirm dialog, the error net, views, the start-up gate,
// the status refresh cycle, collapsible blocks and polls. Cards build on these.
import { loadBindings } from './cards/bindings.js';
import {
  lm, lmFormatSize, lmLocalDateTime, loadLumetraState, startCameraPoll, startHostPoll, wireCameraCard,
} from './cards/camera.js';
import { devices, openAddDevice, wireAddDevice } from './cards/devices.js';
import {
  checkBrowserGrant, closeRenameDialog, copyPairingCode, drawHubInfo, drawPairingCode, drawServiceStatus,
  drawTakeoverNotice, forceTakeover, hubCards, loadIdentity, openRenameDialog, regeneratePairingCode,
  resolveBrowserGrant, saveRename, sendDiagnostics,
} from './cards/hub.js';
import { probePrinterPresence, setPrinters, wirePrinterDetail, wiz } from './cards/printers.js';
import { drawScalePresence, onScalePreview, reloadScales } from './cards/scales.js';

// ---------------------------------------------------------------------------
// Page-wide state

export var pageState = {
  startupMode: null, // cached so the yield view can be redrawn in another language
  yielded: false,
  wsState: null, // last service state and port owner seen
  portOwner: null,
  view: 'status',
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

// Resolves with the command's JSON result; rejects with its error text.
export function hubCall(cmd, args) {
  return waitForBridge()
    .then(function (invoke) {
      return invoke(cmd, args == null ? {} : args);
    })
    .catch(function (err) {
      throw errorText(err);
    });
}

// Subscribes to a program event. Without an event facility nothing happens and
// the polls carry on; a throwing handler does not disturb the others.
function hubListen(event, handler) {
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
      dialog.removeEventListener('click', onBackdrop);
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
    function onBackdrop(ev) {
      if (ev.target === dialog) finish(false);
    }
    ok.addEventListener('click', onOk);
    cancel.addEventListener('click', onCancel);
    dialog.addEventListener('click', onBackdrop);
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
  if (!byId('logDialog').hidden) drawLog();
  refreshStatus();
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
// Station view: entry card, status bar and six panels. StationLogic decides;
// these functions call the station commands and draw.

var station = {
  status: null, // last station status; null after a failed load
  statusSeq: 0,
  panel: 'home',
  picked: false,
  forcedBlock: false, // the program refused a measurement as uncalibrated
  rec: { filter: {}, page: 1, rows: [], matched: 0, detail: null },
  dispatch: null, // last dispatch view
  settings: null,
  resetOpen: false,
};

var STATION_PANELS = {
  home: 'stPanelHome',
  live: 'stPanelLive',
  calibrate: 'stPanelCalibrate',
  records: 'stPanelRecords',
  output: 'stPanelOutput',
  settings: 'stPanelSettings',
};
var ROW_STATES = ['measured', 'queued', 'rejected', 'cloud_rejected'];
export var DASH = '—';

export function isNumber(v) {
  return typeof v === 'number' && isFinite(v);
}

function numOrDash(v) {
  return isNumber(v) ? String(v) : DASH;
}

function nonBlank(v) {
  return typeof v === 'string' && v.trim() !== '';
}

function stationSnapshot() {
  var s = station.status;
  return s && typeof s === 'object' && s.snapshot && typeof s.snapshot === 'object' ? s.snapshot : null;
}

function rejectText(code) {
  return t(StationLogic.rejectKey(code));
}

function rowStateText(row) {
  if (row.state === 'rejected') return rejectText(row.reject_reason);
  return ROW_STATES.indexOf(row.state) >= 0 ? t('station.home.state.' + row.state) : str(row.state) || DASH;
}

// One coloured card line; kind 'ok' or 'bad'.
function resultCard(box, kind, text) {
  box.textContent = '';
  box.appendChild(el('div', 'result-card ' + kind, text));
}

function cardMessage(node, kind, text) {
  node.className = 'st-msg small ' + (kind === 'ok' ? 'st-ok' : 'st-error');
  node.textContent = text;
  node.hidden = false;
}

function kvRows(box, rows) {
  box.textContent = '';
  rows.forEach(function (r) {
    box.appendChild(el('div', 'muted', r[0]));
    box.appendChild(el('div', '', r[1]));
  });
}

// Entry card: shown while the identity view carries a dimensioning line.
export function drawStationEntry() {
  var v = hubCards.identity;
  var line = v && v.dimensioningLine;
  byId('stationEntry').hidden = !(line && typeof line === 'object');
}

function openStation() {
  showView('station');
  showStationPanel(station.panel);
  // The bar needs the status on every panel.
  if (station.panel !== 'home' && station.panel !== 'calibrate') reloadStationStatus();
}

function showStationPanel(name) {
  if (!STATION_PANELS[name]) return;
  station.panel = name;
  Object.keys(STATION_PANELS).forEach(function (p) {
    byId(STATION_PANELS[p]).hidden = p !== name;
  });
  document.querySelectorAll('#stationNav [data-panel]').forEach(function (b) {
    b.classList.toggle('primary', b.getAttribute('data-panel') === name);
  });
  if (name === 'home' || name === 'calibrate') reloadStationStatus();
  else if (name === 'records') loadRecords();
  else if (name === 'output') loadDispatchView();
  else if (name === 'settings') loadStationSettings();
  else drawLiveGate();
}

function pickStationPanel(name) {
  station.picked = true;
  showStationPanel(name);
}

// Only the newest reload draws, so a slow answer cannot overwrite a newer one.
async function reloadStationStatus() {
  var seq = ++station.statusSeq;
  var status = null;
  try {
    status = await hubCall('cmd_dimensioning_status');
  } catch (e) {
    status = null;
  }
  if (seq !== station.statusSeq) return;
  station.status = status && typeof status === 'object' ? status : null;
  station.forcedBlock = false;
  drawStationBar();
  drawStationHome();
  drawCalHistory();
  drawLiveGate();
}

function drawStationBar() {
  var bar = byId('stationBar');
  var s = station.status;
  byId('stationOrg').textContent = s ? str(s.organization_name) : '';
  if (!s) {
    bar.className = 'station-bar';
    bar.textContent = '';
    bar.hidden = true;
    return;
  }
  var state = StationLogic.deriveStationStatus(s);
  var snap = stationSnapshot() || {};
  var parts = [t('station.bar.' + state)];
  if (nonBlank(s.station_label)) parts.push(s.station_label);
  if (nonBlank(snap.station_code)) parts.push(snap.station_code);
  var channels = StationLogic.dispatchChannels(snap);
  if (channels.length) {
    parts.push(
      t('station.bar.dispatch') +
        ': ' +
        channels
          .map(function (c) {
            return t('station.dispatch.' + c);
          })
          .join('/')
    );
  }
  if (isNumber(snap.queued_uploads) && snap.queued_uploads > 0) parts.push(fmt(t('station.bar.queued'), { n: snap.queued_uploads }));
  bar.className = 'station-bar ' + state;
  bar.textContent = parts.join(' · ');
  bar.hidden = false;
}

function monthDayTime(at) {
  return str(at).slice(5, 16).replace('T', ' ');
}

function drawStationHome() {
  var s = station.status;
  var today = (s && s.today) || {};
  var snap = stationSnapshot() || {};
  byId('stTodayMeasured').textContent = isNumber(today.measured) ? String(today.measured) : '–';
  byId('stTodayRejected').textContent = isNumber(today.rejected) ? String(today.rejected) : '–';
  byId('stTotal').textContent = s && isNumber(s.total_count) ? String(s.total_count) : '–';
  var lastCal = '–';
  if (s) lastCal = nonBlank(snap.calibrated_at) ? snap.calibrated_at.slice(0, 10) : t('station.home.never');
  byId('stLastCal').textContent = lastCal;

  var alerts = byId('stAlerts');
  alerts.textContent = '';
  function alert(kind, text) {
    var a = el('div', 'banner ' + (kind === 'error' ? 'banner-err' : 'banner-warn'));
    a.setAttribute('data-alert', kind);
    a.appendChild(el('span', 'banner-text', text));
    alerts.appendChild(a);
  }
  if (s) {
    if (isNumber(snap.queued_uploads) && snap.queued_uploads > 0) {
      alert('warning', fmt(t('station.home.queuedAlert'), { n: snap.queued_uploads }));
    }
    if (isNumber(snap.dead_letter_uploads) && snap.dead_letter_uploads > 0) {
      var reason = str(snap.dead_letter_first_reason) || DASH;
      alert('error', fmt(t('station.home.deadAlert'), { n: snap.dead_letter_uploads, reason: reason }));
    }
    var gate = StationLogic.calibrationGate(snap);
    if (gate.state === 'due') alert('warning', t('station.home.calDue'));
    if (gate.state === 'invalid') alert('error', t('station.home.calInvalid'));
    if (nonBlank(snap.config_warning)) alert('warning', snap.config_warning);
  }

  var list = byId('stRecent');
  list.textContent = '';
  var rows = s && Array.isArray(s.recent_history) ? s.recent_history : [];
  if (!rows.length) {
    list.appendChild(el('div', 'muted small', t('station.home.noRecords')));
    return;
  }
  rows.forEach(function (row) {
    var r = row && typeof row === 'object' ? row : {};
    var sum = StationLogic.historyRowSummary(r);
    var left = [monthDayTime(sum.time)];
    if (sum.subject != null) left.push(String(sum.subject));
    if (sum.dims != null) left.push(sum.dims);
    if (sum.weightG != null) left.push(sum.weightG + 'g');
    var line = el('div', 'dev-row st-recent-row');
    line.appendChild(el('span', 'dev-name', left.join(' · ')));
    var rejected = sum.state === 'rejected';
    line.appendChild(el('span', 'small ' + (rejected ? 'st-error' : 'muted'), rowStateText(r)));
    list.appendChild(line);
  });
}

async function flushFromHome() {
  try {
    await hubCall('cmd_dimensioning_flush_queue');
  } catch (e) {
    // the status below shows what is still queued
  }
  await reloadStationStatus();
}

function wireStation() {
  byId('stationOpen').addEventListener('click', openStation);
  document.querySelectorAll('#stationNav [data-panel]').forEach(function (b) {
    b.addEventListener('click', function () {
      pickStationPanel(b.getAttribute('data-panel'));
    });
  });
  byId('stFlush').addEventListener('click', flushFromHome);
  byId('stRefresh').addEventListener('click', reloadStationStatus);
  byId('stPreviewBtn').addEventListener('click', loadPreview);
  byId('stMeasure').addEventListener('click', measureLive);
  byId('stGotoCal').addEventListener('click', function () {
    pickStationPanel('calibrate');
  });
  byId('stCalRun').addEventListener('click', function () {
    calibrateLive(false);
  });
  byId('stCalCheck').addEventListener('click', function () {
    calibrateLive(true);
  });
  byId('stCalRunFile').addEventListener('click', calibrateFromFile);
  byId('stDualRun').addEventListener('click', calibrateDual);
  byId('stPadRun').addEventListener('click', function () {
    calibratePad(false);
  });
  byId('stPadRunFile').addEventListener('click', function () {
    calibratePad(true);
  });
  byId('stRecApply').addEventListener('click', applyRecordFilter);
  byId('stRecReset').addEventListener('click', resetRecordFilter);
  byId('stRecExport').addEventListener('click', exportRecords);
  byId('stRecPrev').addEventListener('click', function () {
    turnRecordPage(-1);
  });
  byId('stRecNext').addEventListener('click', function () {
    turnRecordPage(1);
  });
  byId('stRecRedispatch').addEventListener('click', redispatchRecord);
  byId('stRecDetailClose').addEventListener('click', function () {
    byId('stRecDetail').hidden = true;
  });
  Object.keys(CHANNEL_SWITCHES).forEach(function (c) {
    byId(CHANNEL_SWITCHES[c]).addEventListener('change', function () {
      toggleChannel(c);
    });
  });
  [
    ['stWedgeSave', 'stWedgeTest', 'wedge'],
    ['stSerialSave', 'stSerialTest', 'serial'],
    ['stCsvSave', 'stCsvTest', 'csv'],
  ].forEach(function (ids) {
    byId(ids[0]).addEventListener('click', function () {
      saveChannel(ids[2]);
    });
    byId(ids[1]).addEventListener('click', function () {
      testChannel(ids[2]);
    });
  });
  byId('stApiFlush').addEventListener('click', flushFromOutput);
  byId('stSceneSave').addEventListener('click', saveSceneType);
  byId('stSupportSave').addEventListener('click', saveSupportMode);
  byId('stSupportCal').addEventListener('click', function () {
    pickStationPanel('calibrate');
  });
  byId('stGotoDevices').addEventListener('click', function () {
    showView('status');
  });
  byId('stRetentionSave').addEventListener('click', saveRetention);
  byId('stExportAll').addEventListener('click', exportAllData);
  byId('stLang').addEventListener('change', changeStationLanguage);
  byId('stResetOpen').addEventListener('click', openResetArea);
  byId('stResetCancel').addEventListener('click', closeResetArea);
  byId('stResetConfirm').addEventListener('click', confirmFactoryReset);
  drawCalSteps();
  drawLiveGate();
}

// ---- live panel

function drawLiveGate() {
  var snap = stationSnapshot();
  var cal = StationLogic.calibrationGate(snap);
  var sup = StationLogic.supportGate(snap);
  var banner = byId('stLiveBanner');
  var measure = byId('stMeasure');
  var gotoBtn = byId('stGotoCal');
  var blockedText = null;
  if (cal.blocked || station.forcedBlock) blockedText = t('station.live.blocked');
  else if (sup.blocked) blockedText = t('station.support.liveBlocked');
  if (blockedText) {
    banner.className = 'banner banner-err';
    banner.textContent = blockedText;
    banner.hidden = false;
    measure.disabled = true;
    gotoBtn.hidden = false;
    return;
  }
  measure.disabled = false;
  gotoBtn.hidden = true;
  var note = null;
  if (cal.warn) note = t('station.live.dueWarn');
  else if (sup.pad && sup.heightMm != null) note = fmt(t('station.support.liveBanner'), { mm: sup.heightMm });
  banner.className = 'banner banner-warn';
  banner.textContent = note || '';
  banner.hidden = !note;
}

// Only a whole number above 0 goes to the program.
function weightInput(text) {
  var v = String(text || '').trim();
  if (!/^[0-9]+$/.test(v)) return null;
  var n = Number(v);
  return n > 0 && Number.isSafeInteger(n) ? n : null;
}

function optionalText(text) {
  var v = String(text || '').trim();
  return v === '' ? null : v;
}

function isPureBase64(text) {
  return typeof text === 'string' && text.length > 0 && text.length % 4 === 0 && /^[A-Za-z0-9+/]+={0,2}$/.test(text);
}

// The picture element exists only while a preview is shown.
async function loadPreview() {
  try {
    var res = await hubCall('cmd_dimensioning_preview');
    var b64 = res && res.jpeg_b64;
    var img = byId('stPreviewImg');
    if (img) img.remove();
    if (isPureBase64(b64)) {
      img = el('img', 'st-preview-img');
      img.id = 'stPreviewImg';
      img.alt = '';
      img.src = 'data:image/jpeg;base64,' + b64;
      byId('stPreview').appendChild(img);
    }
    byId('stPreviewEmpty').hidden = !!byId('stPreviewImg');
  } catch (err) {
    showToast(errorText(err), 'error');
  }
}

async function measureLive() {
  var measure = byId('stMeasure');
  var params = {
    subject_type: byId('stSubjectType').value,
    subject_code: optionalText(byId('stSubjectCode').value),
    weight_g: weightInput(byId('stWeight').value),
    capture_scene: optionalText(byId('stScene').value),
  };
  measure.disabled = true;
  try {
    var result = await hubCall('cmd_dimensioning_measure_live', { params: params });
    drawMeasureResult(result);
    await reloadStationStatus();
  } catch (err) {
    var text = errorText(err);
    if (text.indexOf('STATION_CALIBRATION_BLOCKED') >= 0) {
      station.forcedBlock = true;
      showToast(t('station.live.blocked'), 'error');
    } else {
      showToast(text, 'error');
    }
  }
  drawLiveGate();
}

function drawMeasureResult(result) {
  var box = byId('stMeasureResult');
  var outcome = StationLogic.measureOutcome(result);
  if (outcome.kind === 'error') return resultCard(box, 'bad', t('station.reject.unknown'));
  if (outcome.kind === 'reject') return resultCard(box, 'bad', rejectText(outcome.reason));
  var src = StationLogic.resultDimsSource(result) || {};
  var volume = isNumber(src.dim_volume_cm3) ? src.dim_volume_cm3 : src.true_volume_cm3;
  var parts = [
    fmt(t('station.live.resultDims'), {
      l: numOrDash(src.length_mm),
      w: numOrDash(src.width_mm),
      h: numOrDash(src.height_mm),
      v: isNumber(volume) ? String(Math.round(volume)) : DASH,
    }),
  ];
  var weight = StationLogic.resultWeight(result);
  if (weight != null) parts.push(weight + ' g');
  if (isNumber(result.pad_height_mm)) parts.push(fmt(t('station.support.padHeight'), { mm: result.pad_height_mm }));
  if (outcome.kind === 'queued') parts.push(t('station.live.queuedNote'));
  if (outcome.kind === 'cloud_rejected') parts.push(t('station.live.cloudRejectedNote'));
  resultCard(box, 'ok', parts.join(' · '));
}

// ---- calibration panel

function drawCalSteps() {
  byId('stCalSteps').textContent = [
    '① ' + t('station.cal.stepPlace'),
    '② ' + t('station.cal.stepRun'),
    '③ ' + t('station.cal.stepResult'),
  ].join('  →  ');
}

function knownSizes() {
  return ['stCalL', 'stCalW', 'stCalH'].map(function (id) {
    var v = byId(id).value.trim();
    var n = v === '' ? 0 : Number(v);
    return isFinite(n) ? n : 0;
  });
}

function drawCalResult(res) {
  var r = res && typeof res === 'object' ? res : {};
  var box = byId('stCalResult');
  var passed = r.calibrated === true || (r.check_only === true && r.drift_within_tolerance === true);
  if (!passed) {
    var text = t('station.cal.rejected');
    if (nonBlank(r.reject_reason)) text += '：' + rejectText(r.reject_reason);
    return resultCard(box, 'bad', text);
  }
  var parts = [t('station.cal.passed')];
  if (isNumber(r.max_err_after_mm)) parts.push(fmt(t('station.cal.maxErr'), { mm: r.max_err_after_mm }));
  StationLogic.perSideRows(r).forEach(function (row) {
    parts.push(row.side + ' ' + (row.knownMm != null ? row.knownMm + 'mm ' : '') + '±' + row.errMm + 'mm');
  });
  resultCard(box, 'ok', parts.join(' · '));
}

async function runCalibration(cmd, params, draw) {
  try {
    draw(await hubCall(cmd, { params: params }));
  } catch (err) {
    showToast(errorText(err), 'error');
  }
  await reloadStationStatus();
}

function calibrateLive(checkOnly) {
  return runCalibration(
    'cmd_dimensioning_calibrate_live',
    { known_mm: knownSizes(), check_only: checkOnly, capture_scene: optionalText(byId('stCalScene').value) },
    drawCalResult
  );
}

function calibrateFromFile() {
  var path = byId('stCalCloud').value.trim();
  if (!path) return showToast(t('station.cal.cloudPh'), 'error');
  return runCalibration('cmd_dimensioning_calibrate', { cloud_path: path, known_mm: knownSizes(), check_only: false }, drawCalResult);
}

// Three "x,y" marks of finite numbers, or null.
function parseMarks(text) {
  var marks = String(text || '').split(';');
  if (marks.length !== 3) return null;
  var out = [];
  for (var i = 0; i < marks.length; i++) {
    var xy = marks[i].split(',');
    if (xy.length !== 2) return null;
    var pair = [];
    for (var j = 0; j < 2; j++) {
      var v = xy[j].trim();
      var n = Number(v);
      if (v === '' || !isFinite(n)) return null;
      pair.push(n);
    }
    out.push(pair);
  }
  return out;
}

function parsePaths(text) {
  var paths = String(text || '')
    .split(',')
    .map(function (p) {
      return p.trim();
    });
  return paths.length === 3 && paths.every(Boolean) ? paths : null;
}

function calibrateDual() {
  var marks = parseMarks(byId('stDualMarks').value);
  var a = parsePaths(byId('stDualA').value);
  var b = parsePaths(byId('stDualB').value);
  if (!marks || !a || !b) return showToast(t('station.cal.dualIncomplete'), 'error');
  return runCalibration(
    'cmd_dimensioning_calibrate_dual',
    { marks: marks, clouds_a: a, clouds_b: b, known_mm: knownSizes() },
    function (res) {
      var alignment = (res && res.alignment) || {};
      if (alignment.aligned === true) {
        resultCard(byId('stCalResult'), 'ok', fmt(t('station.cal.dualPassed'), { mm: numOrDash(alignment.residual_mm) }));
      } else {
        resultCard(byId('stCalResult'), 'bad', t('station.cal.dualRejected'));
      }
    }
  );
}

function drawPadResult(res) {
  var r = res && typeof res === 'object' ? res : {};
  var box = byId('stPadResult');
  if (r.calibrated === true && isNumber(r.pad_height_mm)) {
    var text = fmt(t('station.support.calPassed'), { mm: r.pad_height_mm, tilt: isNumber(r.pad_tilt_deg) ? r.pad_tilt_deg : '–' });
    if (nonBlank(r.note)) text += ' · ' + r.note;
    return resultCard(box, 'ok', text);
  }
  var bad = t('station.support.calRejected');
  if (nonBlank(r.reject_reason)) bad += '：' + rejectText(r.reject_reason);
  resultCard(box, 'bad', bad);
}

async function calibratePad(fromFile) {
  var label = optionalText(byId('stPadLabel').value);
  var cmd = 'cmd_dimensioning_pad_calibrate_live';
  var params = { pad_label: label, capture_scene: optionalText(byId('stCalScene').value) };
  if (fromFile) {
    var path = byId('stPadCloud').value.trim();
    if (!path) return showToast(t('station.cal.cloudPh'), 'error');
    cmd = 'cmd_dimensioning_pad_calibrate';
    params = { cloud_path: path, pad_label: label };
  }
  try {
    drawPadResult(await hubCall(cmd, { params: params }));
  } catch (err) {
    showToast(errorText(err), 'error');
  }
  loadStationSettings();
  await reloadStationStatus();
}

function drawCalHistory() {
  var list = byId('stCalHistory');
  list.textContent = '';
  var s = station.status;
  var rows = s && Array.isArray(s.calibration_log_recent) ? s.calibration_log_recent : [];
  if (!rows.length) {
    list.appendChild(el('div', 'muted small', t('station.cal.noHistory')));
    return;
  }
  rows.forEach(function (entry) {
    var e = entry && typeof entry === 'object' ? entry : {};
    var line = el('div', 'dev-row');
    var when = str(e.at).slice(0, 16).replace('T', ' ');
    line.appendChild(el('span', 'dev-name', when + ' · ' + t(e.route === 'dual' ? 'station.cal.routeDual' : 'station.cal.routeSingle')));
    var right = isNumber(e.max_err_after_mm) ? fmt(t('station.cal.maxErr'), { mm: e.max_err_after_mm }) : rejectText(e.reject_reason);
    line.appendChild(el('span', 'small muted', right));
    list.appendChild(line);
  });
}

// ---- records panel

function readRecordFilter() {
  return {
    from_date: byId('stRecFrom').value,
    to_date: byId('stRecTo').value,
    state: byId('stRecState').value,
    keyword: byId('stRecKeyword').value,
  };
}

function dispatchText(d) {
  if (d === null || d === undefined) return DASH;
  if (typeof d === 'string') return d === 'skipped_cloud_rejected' ? t('station.records.skipped') : d;
  if (typeof d !== 'object') return String(d);
  var parts = [];
  StationLogic.DISPATCH_CHANNELS.forEach(function (c) {
    var r = d[c];
    if (r === undefined || r === null || r === 'off') return;
    parts.push(t('station.dispatch.' + c) + ': ' + String(r));
  });
  return parts.length ? parts.join(' · ') : DASH;
}

function subjectText(row) {
  var s = StationLogic.historyRowSummary(row).subject;
  return s == null ? DASH : String(s);
}

async function loadRecords() {
  var params = StationLogic.historyFilterParams(station.rec.filter);
  params.page = station.rec.page;
  params.page_size = StationLogic.RECORDS_PAGE_SIZE;
  try {
    var res = (await hubCall('cmd_dimensioning_history_page', { params: params })) || {};
    station.rec.rows = Array.isArray(res.rows) ? res.rows : [];
    station.rec.matched = res.matched;
    drawRecords();
  } catch (err) {
    showToast(errorText(err), 'error');
  }
}

function drawRecords() {
  var body = byId('stRecRows');
  body.textContent = '';
  station.rec.rows.forEach(function (row) {
    var r = row && typeof row === 'object' ? row : {};
    var sum = StationLogic.historyRowSummary(r);
    var volume = isNumber(r.dim_volume_cm3) ? r.dim_volume_cm3 : r.true_volume_cm3;
    var tr = document.createElement('tr');
    [
      str(r.at).replace('T', ' ').slice(0, 19),
      subjectText(r),
      sum.dims == null ? DASH : sum.dims,
      numOrDash(volume),
      numOrDash(r.dim_weight_g),
      numOrDash(r.weight_g),
      numOrDash(r.confidence),
    ].forEach(function (text) {
      tr.appendChild(el('td', '', text));
    });
    tr.appendChild(el('td', r.state === 'rejected' ? 'st-error' : '', rowStateText(r)));
    tr.appendChild(el('td', '', dispatchText(r.dispatch)));
    var cell = el('td');
    cell.appendChild(
      button('station.records.detailTitle', 'small', function (ev) {
        ev.stopPropagation();
        openRecordDetail(r);
      })
    );
    tr.appendChild(cell);
    tr.addEventListener('click', function () {
      openRecordDetail(r);
    });
    body.appendChild(tr);
  });
  byId('stRecEmpty').hidden = station.rec.rows.length > 0;
  var matched = station.rec.matched;
  var info = StationLogic.pageInfo(matched, station.rec.page, StationLogic.RECORDS_PAGE_SIZE);
  station.rec.page = info.page;
  byId('stRecPageInfo').textContent = fmt(t('station.records.pageInfo'), {
    page: info.page,
    total: info.total,
    n: matched == null ? 0 : matched,
  });
  byId('stRecPrev').disabled = !info.hasPrev;
  byId('stRecNext').disabled = !info.hasNext;
}

function applyRecordFilter() {
  station.rec.filter = readRecordFilter();
  station.rec.page = 1;
  loadRecords();
}

function resetRecordFilter() {
  ['stRecFrom', 'stRecTo', 'stRecState', 'stRecKeyword'].forEach(function (id) {
    byId(id).value = '';
  });
  station.rec.filter = {};
  station.rec.page = 1;
  loadRecords();
}

function turnRecordPage(step) {
  var info = StationLogic.pageInfo(station.rec.matched, station.rec.page, StationLogic.RECORDS_PAGE_SIZE);
  if ((step < 0 && !info.hasPrev) || (step > 0 && !info.hasNext)) return;
  station.rec.page = info.page + step;
  loadRecords();
}

function openRecordDetail(row) {
  var d = StationLogic.recordDetail(row);
  station.rec.detail = row;
  var subject = [row.subject_code, row.subject_ref].filter(nonBlank).join(' · ') || str(row.subject_type) || DASH;
  var volumes = [row.true_volume_cm3, row.dim_volume_cm3].filter(isNumber).join(' / ') || DASH;
  var calib = str(row.calibration_state) || DASH;
  if (row.simulated === true) calib += ' · ' + t('station.records.simulated');
  var rows = [
    [t('station.records.colTime'), str(row.at).replace('T', ' ').slice(0, 19)],
    [t('station.records.colSubject'), subject],
    [t('station.records.colDims'), StationLogic.historyRowSummary(row).dims || DASH],
    [t('station.records.colVolume'), volumes],
    [t('station.records.colDimWeight'), numOrDash(d.dimWeightG)],
    [t('station.records.colWeight'), numOrDash(row.weight_g)],
    [t('station.records.colConfidence'), numOrDash(row.confidence)],
    [t('station.records.colState'), rowStateText(row)],
  ];
  if (row.state === 'rejected') rows.push([t('station.records.reject'), rejectText(row.reject_reason)]);
  rows.push([t('station.records.calib'), calib]);
  rows.push([t('station.records.colDispatch'), dispatchText(d.dispatch)]);
  kvRows(byId('stRecDetailBody'), rows);
  var evidenceKey = { cloud: 'station.records.evidenceCloud', evidence_queue: 'station.records.evidenceQueue' }[d.evidence];
  byId('stRecEvidence').textContent = t(evidenceKey || 'station.records.evidenceNone');
  byId('stRecRedispatch').hidden = !d.redispatchAllowed;
  byId('stRecRedispatchNote').hidden = true;
  byId('stRecDetail').hidden = false;
}

async function redispatchRecord() {
  var row = station.rec.detail;
  if (!row || !StationLogic.recordDetail(row).redispatchAllowed) return;
  try {
    var res = (await hubCall('cmd_dimensioning_redispatch', { params: { client_ref: row.client_ref, at: row.at } })) || {};
    var note = byId('stRecRedispatchNote');
    note.textContent = fmt(t('station.records.redispatchDone'), { r: dispatchText(res.results) });
    note.hidden = false;
  } catch (err) {
    showToast(errorText(err), 'error');
  }
}

async function exportRecords() {
  try {
    var res = (await hubCall('cmd_dimensioning_export_csv', { params: StationLogic.historyFilterParams(station.rec.filter) })) || {};
    var note = byId('stRecNote');
    note.textContent = fmt(t('station.records.exportDone'), { n: numOrDash(res.rows), path: str(res.path) });
    note.hidden = false;
  } catch (err) {
    showToast(errorText(err), 'error');
  }
}

// ---- output panel

var DISPATCH_ERRORS = {
  serialPathRequired: 'station.output.errSerialPath',
  templateEmpty: 'station.output.errTemplate',
  csvColumnsEmpty: 'station.output.errCsvEmpty',
  csvUnknownColumn: 'station.output.errCsvUnknown',
};
// The program's refusals, matched by their start.
var DISPATCH_REFUSALS = [
  ['dispatch_serial_path_required', 'station.output.errSerialPath'],
  ['dispatch_template_empty', 'station.output.errTemplate'],
  ['dispatch_csv_unknown_column', 'station.output.errCsvUnknown'],
  ['dispatch_csv_columns_empty', 'station.output.errCsvEmpty'],
];
var CHANNEL_SWITCHES = { wedge: 'stWedgeOn', serial: 'stSerialOn', csv: 'stCsvOn' };

function dispatchRefusalText(err) {
  var text = errorText(err);
  for (var i = 0; i < DISPATCH_REFUSALS.length; i++) {
    if (text.indexOf(DISPATCH_REFUSALS[i][0]) === 0) return t(DISPATCH_REFUSALS[i][1]);
  }
  return t('station.output.errGeneric');
}

function currentDispatch() {
  var v = station.dispatch;
  return v && v.dispatch && typeof v.dispatch === 'object' ? v.dispatch : {};
}

function knownColumns() {
  var v = station.dispatch;
  return v && Array.isArray(v.csv_columns_known) ? v.csv_columns_known : [];
}

function channelMessage(channel) {
  return document.querySelector('.st-channel[data-channel="' + channel + '"] .st-msg');
}

async function loadDispatchView() {
  var problem = byId('stOutputError');
  try {
    var view = await hubCall('cmd_dimensioning_dispatch_config');
    station.dispatch = view && typeof view === 'object' ? view : null;
    problem.hidden = true;
    drawDispatchView();
  } catch (err) {
    problem.textContent = errorText(err);
    problem.hidden = false;
  }
}

function drawSwitches() {
  var d = currentDispatch();
  Object.keys(CHANNEL_SWITCHES).forEach(function (c) {
    byId(CHANNEL_SWITCHES[c]).checked = d[c + '_enabled'] === true;
  });
}

function drawDispatchView() {
  var d = currentDispatch();
  drawSwitches();
  byId('stWedgeTpl').value = str(d.wedge_template);
  byId('stWedgeEnter').checked = d.wedge_enter !== false;
  byId('stSerialPath').value = str(d.serial_path);
  byId('stSerialTpl').value = str(d.serial_template);
  byId('stCsvDir').value = str(d.csv_dir);
  var known = knownColumns();
  var stored = Array.isArray(d.csv_columns) ? d.csv_columns : [];
  var ticked = stored.filter(function (c) {
    return known.indexOf(c) >= 0;
  });
  var rest = known.filter(function (c) {
    return ticked.indexOf(c) < 0;
  });
  var box = byId('stCsvCols');
  box.textContent = '';
  ticked.concat(rest).forEach(function (col) {
    var label = el('label', 'small st-column');
    var tick = document.createElement('input');
    tick.type = 'checkbox';
    tick.value = String(col);
    tick.checked = ticked.indexOf(col) >= 0;
    label.appendChild(tick);
    label.appendChild(el('span', '', ' ' + col));
    box.appendChild(label);
  });
  Object.keys(CHANNEL_SWITCHES).forEach(function (c) {
    channelMessage(c).hidden = true;
  });
  drawApiRows();
}

function drawApiRows() {
  var api = (station.dispatch && station.dispatch.api) || {};
  kvRows(byId('stApiRows'), [
    [t('station.output.apiBase'), nonBlank(api.api_base) ? api.api_base : DASH],
    ['', t(api.device_token_set === true ? 'station.output.tokenSet' : 'station.output.tokenUnset')],
    [t('station.output.queued'), numOrDash(api.queued_uploads)],
    [t('station.output.dead'), numOrDash(api.dead_letter_uploads)],
    [t('station.output.evidence'), numOrDash(api.evidence_pending_uploads)],
    [t('station.output.lastSuccess'), nonBlank(api.last_upload_success_at) ? api.last_upload_success_at : DASH],
  ]);
}

// Checks the patch, then sends it; true when the program took it.
async function saveDispatchPatch(channel, patch) {
  var msg = channelMessage(channel);
  var broken = StationLogic.validateDispatchPatch(patch, currentDispatch(), knownColumns());
  if (broken) {
    cardMessage(msg, 'bad', t(DISPATCH_ERRORS[broken]));
    return false;
  }
  try {
    var view = await hubCall('cmd_dimensioning_set_dispatch', { params: patch });
    if (view && typeof view === 'object') station.dispatch = view;
    drawSwitches();
    drawApiRows();
    return true;
  } catch (err) {
    cardMessage(msg, 'bad', dispatchRefusalText(err));
    return false;
  }
}

async function toggleChannel(channel) {
  var box = byId(CHANNEL_SWITCHES[channel]);
  var wanted = box.checked;
  var patch = {};
  patch[channel + '_enabled'] = wanted;
  channelMessage(channel).hidden = true;
  if (!(await saveDispatchPatch(channel, patch))) box.checked = !wanted;
}

function checkedColumns() {
  return Array.prototype.slice
    .call(document.querySelectorAll('#stCsvCols input[type="checkbox"]'))
    .filter(function (b) {
      return b.checked;
    })
    .map(function (b) {
      return b.value;
    });
}

async function saveChannel(channel) {
  var patch;
  if (channel === 'wedge') patch = { wedge_template: byId('stWedgeTpl').value, wedge_enter: byId('stWedgeEnter').checked };
  else if (channel === 'serial') patch = { serial_path: byId('stSerialPath').value.trim(), serial_template: byId('stSerialTpl').value };
  else patch = { csv_dir: byId('stCsvDir').value.trim(), csv_columns: checkedColumns() };
  if (await saveDispatchPatch(channel, patch)) cardMessage(channelMessage(channel), 'ok', t('station.output.saved'));
}

async function testChannel(channel) {
  var msg = channelMessage(channel);
  try {
    var res = (await hubCall('cmd_dimensioning_dispatch_test', { params: { channel: channel } })) || {};
    var result = str(res.result);
    cardMessage(msg, result.indexOf('ok') === 0 ? 'ok' : 'bad', fmt(t('station.output.testResult'), { r: result }));
  } catch (err) {
    cardMessage(msg, 'bad', errorText(err));
  }
}

async function flushFromOutput() {
  var msg = byId('stApiFlushMsg');
  var outcome = StationLogic.flushOutcome(null);
  try {
    outcome = StationLogic.flushOutcome(await hubCall('cmd_dimensioning_flush_queue'));
  } catch (err) {
    // judged as not complete below
  }
  msg.className = 'small ' + (outcome.complete ? 'st-ok' : 'st-error');
  if (outcome.complete) msg.textContent = t('station.output.flushDone');
  else if (outcome.remaining != null && outcome.remaining > 0) msg.textContent = fmt(t('station.output.flushPartial'), { n: outcome.remaining });
  else msg.textContent = t('station.output.flushFailed');
  msg.hidden = false;
  loadDispatchView();
  reloadStationStatus();
}

// ---- settings panel

async function loadStationSettings() {
  var problem = byId('stSettingsError');
  try {
    var s = await hubCall('cmd_station_settings');
    station.settings = s && typeof s === 'object' ? s : null;
    problem.hidden = true;
    drawStationSettings();
  } catch (err) {
    problem.textContent = errorText(err);
    problem.hidden = false;
  }
}

function stationHasLabel() {
  return !!station.settings && nonBlank(station.settings.station_label);
}

function drawStationSettings() {
  var s = station.settings || {};
  var profile = byId('stProfile');
  kvRows(profile, [
    [t('station.settings.profile'), nonBlank(s.station_label) ? s.station_label : DASH],
    [t('station.settings.org'), nonBlank(s.organization_name) ? s.organization_name : DASH],
    [t('station.settings.code'), nonBlank(s.station_code) ? s.station_code : t('station.settings.codeUnset')],
  ]);
  byId('stSceneType').value = StationLogic.SCENE_TYPE_CODES.indexOf(s.scene_type) >= 0 ? s.scene_type : '';

  var support = s.support && typeof s.support === 'object' ? s.support : {};
  var pad = support.mode === 'pad';
  document.querySelectorAll('input[name="stSupportMode"]').forEach(function (r) {
    r.checked = r.value === (pad ? 'pad' : 'plane');
  });
  var info = byId('stSupportInfo');
  info.textContent = '';
  var height = isNumber(support.pad_height_mm) ? support.pad_height_mm : null;
  if (pad && height != null) {
    info.appendChild(el('span', '', fmt(t('station.support.padHeight'), { mm: height })));
    if (nonBlank(support.pad_label)) info.appendChild(el('span', 'muted st-right', support.pad_label));
  } else if (pad) {
    info.appendChild(el('span', 'st-error', t('station.support.padNotCalibrated')));
  } else {
    info.appendChild(el('span', 'muted', t('station.support.plane')));
  }
  var padCal = byId('stSupportCal');
  padCal.hidden = !pad;
  padCal.textContent = t(height != null ? 'station.support.recalibrate' : 'station.support.gotoCalibrate');

  kvRows(byId('stDeviceSummary'), [
    [t('station.settings.cameraMode'), str(s.camera_mode) || DASH],
    ['', t(s.capture_serial_set === true ? 'station.settings.serialSet' : 'station.settings.serialUnset')],
    [t('station.settings.calibration'), str(s.calibration_state) || DASH],
    [t('station.settings.scales'), numOrDash(s.scales_count)],
    [t('station.settings.printers'), numOrDash(s.printers_count)],
    [t('station.settings.sidecar'), t(s.sidecar_found === true ? 'station.settings.sidecarOk' : 'station.settings.sidecarMissing')],
  ]);

  var retention = byId('stRetention');
  retention.textContent = '';
  StationLogic.RETENTION_CHOICES.forEach(function (days) {
    var o = el('option', '', String(days));
    o.value = String(days);
    retention.appendChild(o);
  });
  retention.value = String(StationLogic.RETENTION_CHOICES.indexOf(s.retention_days) >= 0 ? s.retention_days : 90);

  var storage = [];
  (Array.isArray(s.storage) ? s.storage : []).forEach(function (item) {
    if (item && isNumber(item.bytes) && item.bytes !== 0) storage.push([str(item.name), StationLogic.formatBytes(item.bytes)]);
  });
  storage.push([t('station.settings.storageTotal'), StationLogic.formatBytes(s.storage_total)]);
  kvRows(byId('stStorage'), storage);

  var lang = byId('stLang');
  lang.textContent = '';
  HUB_LANGS.forEach(function (code) {
    var o = el('option', '', HUB_LANG_NAMES[code]);
    o.value = code;
    lang.appendChild(o);
  });
  lang.value = hubLang;
  drawResetArea();
}

function drawResetArea() {
  var withLabel = stationHasLabel();
  byId('stResetArea').hidden = !station.resetOpen;
  byId('stResetLabel').hidden = !withLabel;
  byId('stResetCheckRow').hidden = withLabel;
}

async function settingsSave(cmd, params, onDone) {
  try {
    onDone(await hubCall(cmd, { params: params }));
  } catch (err) {
    showToast(t('station.settings.saveFailed'), 'error');
  }
}

function saveSceneType() {
  var code = byId('stSceneType').value;
  return settingsSave('cmd_station_set_scene_type', { scene_type: code === '' ? null : code }, function () {
    showToast(t('station.settings.sceneSaved'), 'success');
  });
}

function saveSupportMode() {
  var picked = document.querySelector('input[name="stSupportMode"]:checked');
  var mode = picked ? picked.value : 'plane';
  return settingsSave('cmd_station_set_support_mode', { mode: mode }, function () {
    showToast(t('station.support.saved'), 'success');
    loadStationSettings();
    reloadStationStatus();
  });
}

function saveRetention() {
  var days = Number(byId('stRetention').value);
  return settingsSave('cmd_station_set_retention', { days: days }, function (res) {
    var r = res || {};
    var removed = (isNumber(r.removed_history) ? r.removed_history : 0) + (isNumber(r.removed_calibration) ? r.removed_calibration : 0);
    showToast(fmt(t('station.settings.retentionSaved'), { n: removed }), 'success');
    loadStationSettings();
  });
}

async function exportAllData() {
  try {
    var first = (await hubCall('cmd_dimensioning_export_csv', { params: {} })) || {};
    await hubCall('cmd_dimensioning_export_csv', { params: { kind: 'calibration' } });
    var note = byId('stDataNote');
    note.textContent = fmt(t('station.settings.exportDone'), { path: str(first.path) });
    note.hidden = false;
  } catch (err) {
    showToast(errorText(err), 'error');
  }
}

function changeStationLanguage() {
  setHubLang(byId('stLang').value);
  drawCalSteps();
  reloadStationStatus();
  loadStationSettings();
}

function openResetArea() {
  station.resetOpen = true;
  byId('stResetLabel').value = '';
  byId('stResetCheck').checked = false;
  byId('stResetError').hidden = true;
  byId('stResetDone').hidden = true;
  drawResetArea();
  loadStationSettings();
}

function closeResetArea() {
  station.resetOpen = false;
  drawResetArea();
}

async function confirmFactoryReset() {
  var problem = byId('stResetError');
  var typed = byId('stResetLabel').value;
  var ticked = byId('stResetCheck').checked;
  if (stationHasLabel() ? typed.trim() === '' : !ticked) {
    problem.textContent = t('station.settings.notConfirmed');
    problem.hidden = false;
    return;
  }
  problem.hidden = true;
  try {
    var res = (await hubCall('cmd_station_factory_reset', { params: { confirm_label: typed, confirm_checked: ticked } })) || {};
    closeResetArea();
    var done = byId('stResetDone');
    done.textContent = t('station.settings.resetDone');
    done.hidden = false;
    if (res.cloud_revoked === true) showToast(t('station.settings.resetDone'), 'success');
    else showToast(t('station.settings.unbindDonePending'), 'info');
    reloadStationStatus();
  } catch (err) {
    var text = errorText(err);
    var key = 'station.settings.saveFailed';
    if (text.indexOf('factory_reset_label_mismatch') >= 0) key = 'station.settings.mismatch';
    else if (text.indexOf('factory_reset_not_confirmed') >= 0) key = 'station.settings.notConfirmed';
    showToast(t(key), 'error');
  }
}

// ---------------------------------------------------------------------------
// Self-check card

var selfcheck = {
  report: null, // the last report drawn
  running: false,
  error: null, // the last rerun's failure, shown in the summary
};

var SELFCHECK_BASES = [
  'os_baseline', 'ffmpeg', 'pdfium', 'python_sidecar', 'camera', 'printer', 'scale', 'clock', 'storage',
  'cloud_link', 'cloud_relay', 'local_state', 'dimensioning_camera', 'dimensioning_ready', 'calibration',
];

var SELFCHECK_DETAIL_KEYS = {
  enum_unavailable: 'selfcheck.detail.enumUnavailable',
  'enum_unavailable:spooler_windows': 'selfcheck.detail.enumUnavailableSpooler',
  not_found: 'selfcheck.detail.notFound',
  port_missing: 'selfcheck.detail.portMissing',
  permission_denied: 'selfcheck.detail.permissionDenied',
  check_error: 'selfcheck.detail.checkError',
  unreachable: 'selfcheck.detail.unreachable',
};

function hasText(key) {
  return t(key) !== key;
}

// The item key up to its first ":" when that names a known check, else "generic".
function selfcheckBase(key) {
  var k = str(key);
  var colon = k.indexOf(':');
  var base = colon >= 0 ? k.slice(0, colon) : k;
  return SELFCHECK_BASES.indexOf(base) >= 0 ? base : 'generic';
}

function clockOffsetText(seconds) {
  return fmt(t('selfcheck.detail.clockOffset'), { s: Math.abs(seconds).toFixed(1) });
}

function selfcheckDetailText(base, detail) {
  var d = str(detail);
  if (base === 'clock') {
    if (d === 'offset>300s') return t('selfcheck.detail.clockTooFar');
    if (d === 'unreachable') return t('selfcheck.detail.unreachable');
    var ms = /^offset=([+-]?\d+)ms$/.exec(d);
    if (ms) return clockOffsetText(Number(ms[1]) / 1000);
    // The stored form: whole seconds and "s".
    var secs = /^(-?\d+)s$/.exec(d);
    if (secs) return clockOffsetText(Number(secs[1]));
  }
  if (base === 'storage' && /^\d+$/.test(d)) return lmFormatSize(Number(d));
  if (Object.prototype.hasOwnProperty.call(SELFCHECK_DETAIL_KEYS, d)) return t(SELFCHECK_DETAIL_KEYS[d]);
  return d;
}

function selfcheckItems(report) {
  return report && Array.isArray(report.items) ? report.items.filter(function (i) { return i && typeof i === 'object'; }) : [];
}

function selfcheckDotClass(item) {
  if (item.applicable !== true) return 'dot-off';
  if (item.result === 'pass') return 'dot-ok';
  if (item.result === 'fail') return 'dot-err';
  return 'dot-warn';
}

function selfcheckRow(item) {
  var base = selfcheckBase(item.key);
  var applicable = item.applicable === true;
  var row = el('div', 'selfcheck-row');
  var head = el('div', 'selfcheck-head');
  head.appendChild(el('span', 'dot ' + selfcheckDotClass(item)));
  var resultKey = 'selfcheck.result.' + (applicable ? str(item.result) : 'na');
  head.appendChild(el('span', 'selfcheck-name', t('selfcheck.name.' + base) + ' — ' + (hasText(resultKey) ? t(resultKey) : str(item.result))));
  row.appendChild(head);
  var hasDetail = item.detail != null && item.detail !== '';
  var second = '';
  var fix = '';
  if (!applicable) {
    if (hasText('selfcheck.na.' + base)) second = t('selfcheck.na.' + base);
  } else if (item.result === 'skipped_timeout') {
    second = t('selfcheck.detail.timeout');
  } else if (item.result === 'warn' || item.result === 'fail') {
    var parts = [];
    var reason = t('selfcheck.reason.' + base);
    if (reason !== '—') parts.push(reason);
    if (hasDetail) parts.push(selfcheckDetailText(base, item.detail));
    second = parts.join('：');
    fix = t('selfcheck.fix.' + base);
  } else if (item.result === 'pass' && hasDetail) {
    second = selfcheckDetailText(base, item.detail);
  }
  if (second) row.appendChild(el('div', 'muted small selfcheck-detail', second));
  if (fix) row.appendChild(el('div', 'small selfcheck-fix', fix));
  return row;
}

function drawSelfcheck() {
  var sum = byId('selfcheckSum');
  sum.textContent = '';
  var report = selfcheck.report;
  var items = selfcheckItems(report);
  if (selfcheck.running) {
    sum.textContent = t('selfcheck.running');
  } else if (selfcheck.error != null) {
    sum.textContent = selfcheck.error;
  } else if (!report) {
    sum.textContent = t('selfcheck.never');
  } else {
    var applicable = items.filter(function (i) { return i.applicable === true; });
    var passed = applicable.filter(function (i) { return i.result === 'pass'; }).length;
    var toFix = applicable.length - passed;
    var failed = applicable.some(function (i) { return i.result === 'fail'; });
    sum.appendChild(el('span', 'dot dot-ok selfcheck-ok-dot'));
    sum.appendChild(el('span', 'selfcheck-ok', fmt(t('selfcheck.okCount'), { n: passed })));
    sum.appendChild(document.createTextNode(' · '));
    sum.appendChild(el('span', 'dot selfcheck-fix-dot ' + (failed ? 'dot-err' : toFix === 0 ? 'dot-ok' : 'dot-warn')));
    sum.appendChild(el('span', 'selfcheck-fixes', fmt(t('selfcheck.fixCount'), { n: toFix })));
  }
  byId('selfcheckLastRun').textContent = report ? fmt(t('selfcheck.lastRun'), { time: lmLocalDateTime(report.ran_at) }) : '';
  var list = byId('selfcheckItems');
  list.textContent = '';
  items.forEach(function (item) {
    list.appendChild(selfcheckRow(item));
  });
  byId('selfcheckRerun').disabled = selfcheck.running;
}

function isSelfcheckReport(value) {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

async function runSelfcheck() {
  if (selfcheck.running) return;
  selfcheck.running = true;
  selfcheck.error = null;
  drawSelfcheck();
  try {
    var report = await hubCall('cmd_run_selfcheck');
    if (isSelfcheckReport(report)) selfcheck.report = report;
  } catch (err) {
    selfcheck.error = errorText(err);
  }
  selfcheck.running = false;
  drawSelfcheck();
}

// After a normal start: draw the stored report, then run when there is none or it names another
// program version.
async function startSelfcheckCard() {
  var stored = null;
  try {
    stored = await hubCall('cmd_get_selfcheck_state');
  } catch (e) {
    stored = null; // counts as no report
  }
  if (!selfcheck.running) selfcheck.report = isSelfcheckReport(stored) ? stored : null;
  drawSelfcheck();
  var version = null;
  try {
    var info = await hubCall('cmd_get_hub_info');
    version = info && info.version != null ? String(info.version) : null;
  } catch (e) {
    version = null;
  }
  var report = selfcheck.report;
  if (!report || (version !== null && report.hub_version !== version)) await runSelfcheck();
}

// ---------------------------------------------------------------------------
// Diagnostic bundle requests: nothing is uploaded unless the approve button is pressed.

var DIAG_POLL_MS = 15000;

var diagRequests = {
  list: [],
  busy: {}, // request id -> true while its answer runs
};

async function pollDiagRequests() {
  var list = await hubCall('cmd_get_diag_bundle_pending');
  diagRequests.list = Array.isArray(list) ? list.filter(function (r) { return r && typeof r === 'object'; }) : [];
  drawDiagRequests();
}

function drawDiagRequests() {
  var box = byId('diagRequests');
  box.textContent = '';
  diagRequests.list.forEach(function (request) {
    box.appendChild(diagRequestCard(request));
  });
  box.hidden = diagRequests.list.length === 0;
}

function diagRequestCard(request) {
  var id = str(request.id);
  var card = el('section', 'card diag-card');
  card.setAttribute('data-request', id);
  card.appendChild(el('h2', 'card-title', t('diag.title')));
  var hours = request.hours == null || request.hours === '' ? 24 : request.hours;
  card.appendChild(el('p', 'diag-desc', fmt(t('diag.desc'), { hours: str(hours) })));
  if (request.note != null && request.note !== '') card.appendChild(el('p', 'small diag-note', t('diag.notePrefix') + str(request.note)));
  var actions = el('div', 'card-actions');
  var decline = button('diag.decline', 'diag-decline', function () {
    respondDiagRequest(id, false);
  });
  var approve = button('diag.approve', 'primary diag-approve', function () {
    respondDiagRequest(id, true);
  });
  decline.disabled = approve.disabled = !!diagRequests.busy[id];
  actions.appendChild(decline);
  actions.appendChild(approve);
  card.appendChild(actions);
  return card;
}

async function respondDiagRequest(id, approved) {
  if (diagRequests.busy[id]) return;
  diagRequests.busy[id] = true;
  drawDiagRequests();
  try {
    await hubCall('cmd_respond_diag_bundle', { requestId: id, approved: approved });
    showToast(t(approved ? 'diag.approved' : 'diag.declined'), 'success');
  } catch (err) {
    showToast(t('diag.fail') + errorText(err), 'error');
  }
  delete diagRequests.busy[id];
  drawDiagRequests();
  try {
    await pollDiagRequests();
  } catch (e) {
    // the next poll tries again
  }
}

// ---------------------------------------------------------------------------
// Log dialog

var LOG_TAIL_LINES = 200;

var logView = {
  lines: [], // the lines last loaded, unfiltered
  error: null, // the last load's failure
};

// Information, warning or error, by the line's first 40 characters.
function logLevel(line) {
  var head = String(line).slice(0, 40).toUpperCase();
  if (head.indexOf('ERROR') >= 0) return 'error';
  if (head.indexOf('WARN') >= 0) return 'warning';
  return 'info';
}

function logNeedle() {
  var word = byId('logSearch').value.trim();
  return word ? new RegExp(word.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'), 'gi') : null;
}

// The line as text nodes with every hit in a <mark>.
function appendMarkedLine(area, line, needle) {
  if (!needle) {
    area.appendChild(document.createTextNode(line));
    return;
  }
  var at = 0;
  needle.lastIndex = 0;
  var hit;
  while ((hit = needle.exec(line)) !== null) {
    if (hit.index > at) area.appendChild(document.createTextNode(line.slice(at, hit.index)));
    area.appendChild(el('mark', null, hit[0]));
    at = hit.index + hit[0].length;
  }
  if (at < line.length) area.appendChild(document.createTextNode(line.slice(at)));
}

function drawLog() {
  var area = byId('logArea');
  area.textContent = '';
  var lines = logView.lines;
  var level = byId('logLevel').value;
  var needle = logNeedle();
  var hits = lines.filter(function (line) {
    if (level !== 'all' && logLevel(line) !== level) return false;
    if (!needle) return true;
    needle.lastIndex = 0;
    return needle.test(line);
  });
  byId('logCount').textContent = fmt(t('log.matchCount'), { hit: hits.length, total: lines.length });
  if (logView.error != null) {
    area.textContent = t('log.readFail') + logView.error;
  } else if (lines.length === 0) {
    area.textContent = t('log.empty');
  } else if (hits.length === 0) {
    area.textContent = t('log.noMatch');
  } else {
    hits.forEach(function (line, i) {
      if (i > 0) area.appendChild(document.createTextNode('\n'));
      appendMarkedLine(area, line, needle);
    });
  }
}

function logLines(value) {
  if (Array.isArray(value)) return value.map(str);
  var text = str(value);
  return text ? text.replace(/\r?\n$/, '').split(/\r?\n/) : [];
}

async function loadLog() {
  var loads = await Promise.allSettled([
    hubCall('cmd_get_log_tail', { lines: LOG_TAIL_LINES }),
    hubCall('cmd_get_log_path'),
  ]);
  if (loads[0].status === 'fulfilled') {
    logView.lines = logLines(loads[0].value);
    logView.error = null;
  } else {
    logView.lines = [];
    logView.error = errorText(loads[0].reason);
  }
  byId('logPath').textContent = loads[1].status === 'fulfilled' ? t('log.pathPrefix') + str(loads[1].value) : '';
  drawLog();
}

function openLogDialog() {
  byId('logDialog').hidden = false;
  return loadLog();
}

function closeLogDialog() {
  byId('logDialog').hidden = true;
}

async function copyLogText(text) {
  var copied = await copyText(text);
  showToast(t(copied ? 'log.copied' : 'log.copyFail'), copied ? 'success' : 'error');
}

function copyLog() {
  return copyLogText(logView.lines.join('\n'));
}

function logFileName(now) {
  return (
    'corvane-log-' + now.getFullYear() + pad2(now.getMonth() + 1) + pad2(now.getDate()) + '-' +
    pad2(now.getHours()) + pad2(now.getMinutes()) + pad2(now.getSeconds()) + '.log'
  );
}

// Saves the text through a download of a blob the page made; the window saves only those.
function saveTextFile(name, text) {
  var url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
  var link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.hidden = true;
  document.body.appendChild(link);
  try {
    link.click();
  } finally {
    link.remove();
    // The download has its own copy once it started.
    setTimeout(function () {
      URL.revokeObjectURL(url);
    }, 60000);
  }
}

async function downloadLog() {
  var text;
  try {
    text = str(await hubCall('cmd_get_full_log_text'));
  } catch (err) {
    showToast(t('log.readFail') + errorText(err), 'error');
    return;
  }
  try {
    saveTextFile(logFileName(new Date()), text);
    showToast(t('log.downloaded'), 'success');
  } catch (e) {
    await copyLogText(text);
  }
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
  var dialog = byId('logDialog');
  dialog.addEventListener('click', function (ev) {
    if (ev.target === dialog) closeLogDialog();
  });
}

// The support cards' start after a normal start: the self-check card and the request poll.
function startSupportCards() {
  startSelfcheckCard();
  startPoll(pollDiagRequests, DIAG_POLL_MS, { immediate: true, pauseWhenYielded: true, oneAtATime: true });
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
    if (setupDone === false && devices.pane == null) openAddDevice('printers');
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

  var rename = byId('renameDialog');
  byId('renameBtn').addEventListener('click', openRenameDialog);
  byId('renameCancel').addEventListener('click', closeRenameDialog);
  byId('renameSave').addEventListener('click', saveRename);
  rename.addEventListener('click', function (ev) {
    if (ev.target === rename) closeRenameDialog();
  });

  wirePrinterDetail();
  wireAddDevice();
  wireCameraCard();
  wireBlocks();
  wireStation();
  wireSupportCards();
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
