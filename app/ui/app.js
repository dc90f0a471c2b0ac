// Boot of the page: brand, theme and language, the error net, the start-up gate, the status
// refresh cycle, collapsible blocks and the order cards are wired and started in. The helpers
// every module shares are page.js; each card is a module under cards/; the dictionary is i18n.js
// with its data under i18n/. This module sits on top: nothing imports it.
import { loadBindings } from './cards/bindings.js';
import { lm, loadLumetraState, startCameraPoll, startHostPoll, wireCameraCard } from './cards/camera.js';
import { devices, drawDeviceCounts, openAddDevice, redrawAddDevice, wireAddDevice } from './cards/devices.js';
import { DIAG_POLL_MS, drawDiagRequests, pollDiagRequests } from './cards/diagnostics.js';
import {
  checkBrowserGrant,
  closeRenameDialog,
  copyPairingCode,
  drawHubInfo,
  drawPairingCode,
  drawServiceStatus,
  drawTakeoverNotice,
  forceTakeover,
  hubCards,
  loadIdentity,
  openRenameDialog,
  regeneratePairingCode,
  resolveBrowserGrant,
  saveRename,
  sendDiagnostics,
} from './cards/hub.js';
import { closeLogDialog, copyLog, downloadLog, drawLog, loadLog, openLogDialog } from './cards/log.js';
import {
  probePrinterPresence,
  redrawPrinterDetail,
  setPrinters,
  wirePrinterDetail,
  wirePrinterPane,
  wiz,
} from './cards/printers.js';
import { drawScalePresence, onScalePreview, reloadScales, wireScalePane } from './cards/scales.js';
import { drawSelfcheck, runSelfcheck, startSelfcheckCard } from './cards/selfcheck.js';
import { wireStation } from './cards/station.js';
import { pollUpdateStatusSoon, redrawUpdateTexts, startUpdateCard, wireUpdateCard } from './cards/update.js';
import { applyI18n, HUB_I18N, HUB_LANG_NAMES, HUB_LANGS, hubLang, hubLangFromOs, setHubLang, t } from './i18n.js';
import {
  askConfirm,
  byId,
  closeToasts,
  closeTopDialog,
  copyText,
  dismissConfirm,
  hubCall,
  hubCallOrNull,
  hubFailureText,
  hubListen,
  lateBound,
  pageState,
  registerDialog,
  showToast,
  showView,
  startPoll,
  storageGet,
  storageRemove,
  storageSet,
} from './page.js';

// ---------------------------------------------------------------------------
// Global error net

const ERROR_REPEAT_MS = 3000;
const errorsShownAt = {};

function reportPageError(err) {
  let message = '';
  if (typeof err === 'string') message = err;
  else if (err && typeof err.message === 'string') message = err.message;
  if (!message) message = 'unknown error';
  const text = t('sys.errorPrefix') + message;
  const now = Date.now();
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
// Theme

let darkSchemeQuery = null;
let themeChosenHere = null; // the pressed choice, for when storage refuses it

function chosenTheme() {
  const stored = storageGet('hub-theme');
  if (stored === 'dark' || stored === 'light') return stored;
  return themeChosenHere;
}

function applyTheme() {
  let theme = chosenTheme();
  if (!theme) theme = darkSchemeQuery && darkSchemeQuery.matches ? 'dark' : 'light';
  const root = document.documentElement;
  if (theme === 'dark') root.setAttribute('data-theme', 'dark');
  else root.removeAttribute('data-theme');
  const button = byId('themeBtn');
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
  const next = document.documentElement.getAttribute('data-theme') === 'dark' ? 'light' : 'dark';
  themeChosenHere = next;
  storageSet('hub-theme', next);
  applyTheme();
}

// ---------------------------------------------------------------------------
// Brand

function brandRecord() {
  const brand = window.__HUB_BRAND__;
  return brand && typeof brand === 'object' ? brand : null;
}

function brandShortName() {
  const brand = brandRecord();
  return brand && typeof brand.short === 'string' && brand.short ? brand.short : 'Corvane';
}

// Rewrites the default brand's product names in every text of every language.
// One pass, so a full name that contains "Corvane" is not rewritten twice.
function rebrandDictionary(name, short) {
  HUB_LANGS.forEach(function (lang) {
    const table = HUB_I18N[lang];
    Object.keys(table).forEach(function (key) {
      table[key] = table[key].replace(/Quillory Corvane|Corvane/g, function (found) {
        return found === 'Corvane' ? short : name;
      });
    });
  });
}

function applyBrand() {
  try {
    const brand = brandRecord();
    if (!brand || !brand.id) return;
    const name = typeof brand.name === 'string' ? brand.name : '';
    const short = typeof brand.short === 'string' ? brand.short : '';
    if (name) {
      document.title = name;
      byId('brandLogo').alt = name;
    }
    if (short) byId('productTitle').textContent = short;
    const rootStyle = document.documentElement.style;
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
  const selector = byId('langSelect');
  selector.textContent = '';
  HUB_LANGS.forEach(function (lang) {
    const option = document.createElement('option');
    option.value = lang;
    option.textContent = HUB_LANG_NAMES[lang];
    selector.appendChild(option);
  });
  selector.value = hubLang;
}

// Texts drawn by script follow the new language on their next draw.
function redrawAfterLanguageChange() {
  closeToasts();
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
  redrawUpdateTexts();
}

// ---------------------------------------------------------------------------
// Collapsible blocks: one open at a time, outlined while open.

function setBlockOpen(block, open) {
  block.classList.toggle('open', open);
  const toggle = block.querySelector('.block-toggle');
  if (toggle) toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
  const body = block.querySelector('.block-body');
  if (body) body.hidden = !open;
}

// Cards that care (the update card's header button) listen for 'blocktoggle'.
function toggleBlock(block, open) {
  const opening = open === undefined ? !block.classList.contains('open') : open;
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
    const toggle = block.querySelector('.block-toggle');
    if (toggle) {
      toggle.addEventListener('click', function () {
        toggleBlock(block);
      });
    }
  });
}

// ---------------------------------------------------------------------------
// Start-up gate, yield view and migration notice

function renderYieldView(mode) {
  const m = mode || {};
  const cls = typeof m.class === 'string' ? m.class : '';
  const kind = cls === 'family' || cls === 'legacy' ? cls : 'foreign';
  byId('yieldTitle').textContent = t('yield.' + kind + 'Title');
  byId('yieldBody').textContent = t('yield.' + kind + 'Body');
  byId('yieldRestart').hidden = kind === 'family';

  const peer = m.peer_version;
  const peerLine = byId('yieldPeer');
  peerLine.textContent = peer ? brandShortName() + ' v' + peer : '';
  peerLine.hidden = !peer;

  const parts = [];
  const classKey = 'yield.class.' + cls;
  if (cls && t(classKey) !== classKey) parts.push(t(classKey));
  if (m.probe_summary) parts.push(String(m.probe_summary));
  const diagLine = byId('yieldDiag');
  diagLine.textContent = parts.length ? t('yield.diagLabel') + ' — ' + parts.join(' · ') : '';
  diagLine.hidden = parts.length === 0;
}

function showMigrationNotice(mode) {
  const banner = byId('migrationBanner');
  const text = byId('migrationText');
  const close = byId('migrationClose');
  let key = null;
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
  // An older program without the command starts normally.
  const mode = await hubCallOrNull('cmd_get_startup_mode');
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
// Status refresh cycle

// The failure in the page's language, as every hub failure is said.
function drawRefreshFailure(err) {
  const why = hubFailureText(err, 'sys.detailsInLog');
  const code = byId('pairingCode');
  code.textContent = t('status.loadFail');
  code.title = why;
  byId('printerList').textContent = t('status.loadFailPrefix') + why;
}

// Steps run in order, each awaited; any failure of the first five is drawn
// into the pairing code and the printer list. Cards reach it through page.js.
async function refreshStatus() {
  if (pageState.yielded) return;
  try {
    drawPairingCode(await hubCall('cmd_get_pairing_code'));
    drawHubInfo(await hubCall('cmd_get_hub_info'));
    try {
      const ws = (await hubCall('cmd_get_ws_status')) || {};
      drawServiceStatus(ws.state, ws.port_owner, ws.port_takeover);
    } catch (e) {
      // the hub information above already gave a state
    }
    setPrinters(await hubCall('cmd_list_configured_printers'));
    probePrinterPresence();
    await reloadScales();
    const setupDone = await hubCall('cmd_get_setup_done');
    showView('status');
    // Offered once per page life: a closed dialog stays closed until the user opens it again.
    if (setupDone === false && devices.pane == null && !pageState.firstRunOffered) {
      pageState.firstRunOffered = true;
      openAddDevice('printers');
    }
  } catch (err) {
    drawRefreshFailure(err);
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

  const selector = byId('langSelect');
  selector.addEventListener('change', function () {
    setHubLang(selector.value);
    redrawAfterLanguageChange();
  });

  // A missing brand mark leaves no broken image behind.
  const logo = byId('brandLogo');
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
  registerDialog('confirmDialog', dismissConfirm);
  document.addEventListener('keydown', closeTopDialog);

  wirePrinterDetail();
  wireAddDevice();
  wirePrinterPane();
  wireScalePane();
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

lateBound.refreshStatus = refreshStatus;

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
