// The status view's hub cards: the service banner with its takeover row and notices, the
// diagnostics send row, the pairing code, the browser grant and the identity card with its rename
// dialog, and the station view's entry card.
import {
  byId,
  clockTime,
  copyText,
  fmt,
  hubCall,
  hubFailureText,
  lateBound,
  pageState,
  refreshStatus,
  setDot,
  showToast,
  str,
} from '../page.js';
import { loadBindings } from './bindings.js';
import { t } from '../i18n.js';

// ---------------------------------------------------------------------------
// Service banner, takeover row and notices, diagnostics send row

export const hubCards = {
  takeoverAtStart: false, // the start-up mode's port_takeover
  takeoverFlag: false, // the service reports a takeover of an older instance
  pairCode: null,
  grantOrigin: null,
  identity: null,
  diagSending: false,
};

// What the banner says about who holds the port; also used by the test print.
export function portOwnerText(owner) {
  const o = owner || {};
  if (o.kind === 'own_legacy') return t('ws.portLegacy');
  if (o.kind === 'foreign_named' && o.name) return fmt(t('ws.portBusyNamed'), { name: String(o.name) });
  return t('ws.portBusy');
}

// The header dot: red with the service's trouble, green only for a running service of a paired
// station, neutral while it waits to be paired or to start; its tooltip says which.
function drawStatusDot(trouble) {
  const dot = byId('statusDot');
  const running = pageState.wsState === 'running';
  const paired = pageState.paired === true;
  setDot(dot, trouble ? 'dot-err' : running && paired ? 'dot-ok' : 'dot-off');
  dot.title = trouble || t(!running ? 'status.loading' : paired ? 'status.dotRunning' : 'status.dotUnpaired');
}

export function drawServiceStatus(state, owner, takeover) {
  pageState.wsState = state == null ? null : String(state);
  pageState.portOwner = owner || null;
  hubCards.takeoverFlag = !!takeover;
  let text = null;
  if (pageState.wsState === 'port_in_use_own') text = t('ws.alreadyRunning');
  else if (pageState.wsState === 'port_in_use_other') text = portOwnerText(pageState.portOwner);
  else if (pageState.wsState === 'failed') text = t('ws.failed');
  byId('wsBannerText').textContent = text || '';
  byId('wsBanner').hidden = !text;
  drawStatusDot(text);
  byId('takeoverDoneBanner').hidden = !(hubCards.takeoverFlag && pageState.wsState === 'running');
  byId('takeoverRow').hidden = !(
    pageState.wsState === 'port_in_use_other' &&
    pageState.portOwner &&
    pageState.portOwner.kind === 'own_legacy'
  );
  drawTakeoverNotice();
}

// Kept apart from the service banner so neither overwrites the other.
export function drawTakeoverNotice() {
  const state = pageState.wsState;
  const notice = byId('takeoverNotice');
  notice.hidden = !(hubCards.takeoverAtStart && (state == null || state === 'starting'));
  byId('diagRow').hidden = notice.hidden && state !== 'port_in_use_other';
}

export async function forceTakeover() {
  const btn = byId('takeoverBtn');
  btn.disabled = true;
  try {
    await hubCall('cmd_force_takeover_port');
    showToast(t('ws.takeoverDone'), 'success');
  } catch (err) {
    showToast(hubFailureText(err), 'error');
  }
  btn.disabled = false;
  refreshStatus();
}

export async function sendDiagnostics() {
  if (hubCards.diagSending) return;
  hubCards.diagSending = true;
  try {
    await hubCall('cmd_send_diag_bundle');
    showToast(t('diag.sent'), 'success');
  } catch (err) {
    showToast(t('diag.fail') + hubFailureText(err, 'sys.detailsInLog'), 'error');
  }
  hubCards.diagSending = false;
}

// ---------------------------------------------------------------------------
// Pairing-code card

// Six digits show as two groups of three; the grouping is only visual.
function groupedCode(code) {
  const s = str(code);
  return /^\d{6}$/.test(s) ? s.slice(0, 3) + ' ' + s.slice(3) : s;
}

export function drawPairingCode(code) {
  hubCards.pairCode = code == null ? null : String(code);
  const node = byId('pairingCode');
  node.textContent = groupedCode(hubCards.pairCode);
  node.removeAttribute('title');
}

export async function copyPairingCode() {
  const code = hubCards.pairCode != null ? hubCards.pairCode : byId('pairingCode').textContent.replace(/\s+/g, '');
  const copied = await copyText(code);
  showToast(t(copied ? 'pair.copied' : 'pair.copyFail'), copied ? 'success' : 'error');
}

export async function regeneratePairingCode() {
  const btn = byId('pairRegen');
  btn.disabled = true;
  btn.textContent = t('status.regenerating');
  try {
    drawPairingCode(await hubCall('cmd_regenerate_pairing_code'));
    // Paired browsers keep working; a station never paired has only the new code to pair with.
    showToast(t(pageState.paired ? 'wiz.regenAlert' : 'wiz.regenAlertUnpaired'), 'success');
  } catch (err) {
    showToast(t('status.regenFail') + hubFailureText(err, 'sys.detailsInLog'), 'error');
  }
  btn.disabled = false;
  btn.textContent = t('status.regen');
}

const SETTLE_KEYS = {
  active: 'status.settleActive',
  stale: 'status.settleStale',
  activating: 'status.settleActivating',
  suspended: 'status.settleSuspended',
  diverged: 'status.settleDiverged',
  revoking: 'status.settleRevoking',
};

function drawPairFact(info) {
  const settle = info.settle;
  const line = byId('pairFact');
  // Paired or not is the card's head; the identity card says "not bound": said once each.
  if (
    !settle ||
    typeof settle !== 'object' ||
    !SETTLE_KEYS[settle.state] ||
    SETTLE_KEYS[settle.state] === 'status.settleUnbound'
  ) {
    line.textContent = '';
    return;
  }
  const key = SETTLE_KEYS[settle.state];
  line.textContent = fmt(t(key), { org: str(settle.orgName), time: clockTime(settle.lastConfirmedMs) });
}

export function drawHubInfo(info) {
  const i = info || {};
  pageState.paired = i.paired === true;
  drawServiceStatus(i.ws_state, i.port_owner, i.port_takeover);
  byId('versionLine').textContent = i.version ? 'v' + i.version : '';
  byId('pairState').textContent = t(i.paired ? 'status.paired' : 'status.unpaired');
  drawPairFact(i);
}

// ---------------------------------------------------------------------------
// Browser-grant card

export async function checkBrowserGrant() {
  let grant;
  try {
    grant = await hubCall('cmd_get_pending_browser_grant');
  } catch (e) {
    return; // the card stays as it is
  }
  const card = byId('grantCard');
  if (!grant || typeof grant !== 'object' || !grant.origin) {
    card.hidden = true;
    hubCards.grantOrigin = null;
    return;
  }
  const origin = String(grant.origin);
  byId('grantBody').textContent = fmt(t('status.grantBody'), { origin: origin, org: str(grant.org_name) });
  byId('grantExpires').textContent = fmt(t('status.grantExpires'), { n: str(grant.expires_in_secs) });
  card.hidden = false;
  if (origin !== hubCards.grantOrigin) {
    hubCards.grantOrigin = origin;
    // A window waiting in the tray comes forward for a new request.
    hubCall('cmd_show_main_window').catch(function () {});
  }
}

export async function resolveBrowserGrant(allow) {
  const origin = hubCards.grantOrigin;
  if (origin == null) return;
  const allowBtn = byId('grantAllow');
  const denyBtn = byId('grantDeny');
  allowBtn.disabled = denyBtn.disabled = true;
  try {
    await hubCall('cmd_resolve_browser_grant', { origin: origin, allow: allow });
  } catch (err) {
    console.warn('resolving the browser grant failed:', err);
  }
  byId('grantCard').hidden = true;
  hubCards.grantOrigin = null;
  allowBtn.disabled = denyBtn.disabled = false;
}

// ---------------------------------------------------------------------------
// Identity card and rename dialog

// The bindings card reloads it after an unbind.
lateBound.loadIdentity = loadIdentity;

export async function loadIdentity() {
  try {
    const view = await hubCall('cmd_get_identity_view');
    if (view && typeof view === 'object') {
      hubCards.identity = view;
      drawIdentity();
    }
  } catch (e) {
    // the placeholders stay
  }
}

function drawIdentity() {
  const v = hubCards.identity;
  if (!v) return;
  const state = str(v.state);
  // Not paired has one word on the page: the pairing card's.
  const stateText = t(state === 'unbound' ? 'status.unpaired' : 'identity.state.' + state);
  const dot = byId('identityDot');
  setDot(dot, state === 'connected' ? 'dot-ok' : state === 'error' ? 'dot-err' : 'dot-off');
  dot.title = stateText;
  byId('identityLabel').textContent = v.label ? String(v.label) : '—';
  // Not bound is what the pairing card's head says, with how to pair: said there only.
  const meta = [str(v.platform), 'v' + str(v.version)];
  if (state !== 'unbound') meta.push(stateText);
  byId('identityMeta').textContent = meta.join(' · ');
  byId('renameBtn').hidden = !renameAllowed();
  const dim = byId('identityDim');
  const line = v.dimensioningLine;
  if (line && typeof line === 'object') {
    const parts = [t('identity.dimensioning')];
    if (line.station_code) parts.push(String(line.station_code));
    if (line.enabled === false) parts.push(t('identity.disabledSuffix'));
    dim.textContent = parts.join(' · ');
    dim.hidden = false;
  } else {
    dim.textContent = '';
    dim.hidden = true;
  }
  drawStationEntry();
}

// The station view's entry card: shown while the identity view carries a dimensioning line.
function drawStationEntry() {
  const v = hubCards.identity;
  const line = v && v.dimensioningLine;
  byId('stationEntry').hidden = !(line && typeof line === 'object');
}

function renameAllowed() {
  const v = hubCards.identity;
  return !!v && v.state !== 'unbound' && v.state !== 'error';
}

export function openRenameDialog() {
  const v = hubCards.identity;
  const input = byId('renameInput');
  const save = byId('renameSave');
  input.value = v && v.displayName != null ? String(v.displayName).slice(0, 40) : '';
  byId('renameError').hidden = true;
  byId('renameError').textContent = '';
  // The control is shown only while a rename can work.
  if (!renameAllowed()) return;
  input.disabled = false;
  save.disabled = false;
  byId('renameDialog').hidden = false;
  input.focus();
}

export function closeRenameDialog() {
  byId('renameDialog').hidden = true;
}

export async function saveRename() {
  if (!renameAllowed()) return;
  const v = hubCards.identity;
  const save = byId('renameSave');
  const text = byId('renameInput').value.trim();
  save.disabled = true;
  try {
    await hubCall('cmd_rename_hub', {
      bindingKey: v.renameKey == null ? null : v.renameKey,
      displayName: text === '' ? null : text,
    });
    closeRenameDialog();
    showToast(t('identity.renamed'), 'success');
    loadIdentity();
    loadBindings();
  } catch (err) {
    const box = byId('renameError');
    box.textContent = hubFailureText(err);
    box.hidden = false;
  }
  save.disabled = false;
}
