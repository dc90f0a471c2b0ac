// The printer block, its detail dialog and the add-device dialog's printer pane.
import {
  askConfirm,
  button,
  byId,
  el,
  errorText,
  fmt,
  hubCall,
  hubFailureText,
  isLinuxPage,
  pageState,
  refreshStatus,
  registerDialog,
  setDot,
  showToast,
  showView,
  storageGet,
  storageRemove,
  storageSet,
  str,
} from '../page.js';
import { applyBlockOrder, closeAddDevice, deviceKinds, devices, drawDeviceCounts, emptyBlockLine } from './devices.js';
import { portOwnerText } from './hub.js';
import { formatNumber, t, tCount } from '../i18n.js';

// ---------------------------------------------------------------------------
// Printer block

const PAPER_PRESETS = {
  label: [
    [4, 6],
    [4, 3],
    [3, 2],
    [2, 1],
  ],
  document: [
    [8.5, 11],
    [8.27, 11.69],
  ],
};
const TEST_PRINT_MS = { label: 30000, document: 125000 };
// Where the USB access guide lives; the driver hint's link opens it.
const DRIVER_GUIDE_URL = 'https://quillory.example/help/linux-usb-printer';

function printerKindOf(p) {
  return p && p.kind === 'document' ? 'document' : 'label';
}

const CONNECTION_KEYS = {
  usb: 'device.connUsb',
  network: 'device.connNetwork',
  spooler: 'device.connSpooler',
  cups: 'device.connSpooler',
};

// How a printer is reached, in the page's language; empty for a kind the page does not know.
function connectionText(connection) {
  const c = str(connection);
  return Object.prototype.hasOwnProperty.call(CONNECTION_KEYS, c) ? t(CONNECTION_KEYS[c]) : '';
}

function connectionLine(p) {
  return [connectionText(p.connection), str(p.address)].filter(Boolean).join(' · ');
}

function kindText(kind) {
  return t(kind === 'document' ? 'status.tagDocument' : 'status.tagLabel');
}

function paperNumber(x) {
  const n = Number(x);
  return Number.isInteger(n) ? String(n) : String(Math.round(n * 100) / 100);
}

function paperValue(w, h) {
  return paperNumber(w) + 'x' + paperNumber(h);
}

// A paper size as the page shows it: its numbers in the page's language ("8,5x11" in French).
function paperText(value) {
  const size = parsePaper(value);
  if (!size) return value;
  const shown = function (n) {
    return formatNumber(n, { maximumFractionDigits: 2, useGrouping: false });
  };
  return shown(size.w) + 'x' + shown(size.h);
}

function currentPaper(p) {
  const paper = p && p.paper;
  if (!paper || typeof paper !== 'object' || paper.w_in == null || paper.h_in == null) return '';
  return paperValue(paper.w_in, paper.h_in);
}

// "4 × 6" or "8,5x11" -> {w: 4, h: 6}; null when it is not number x number.
function parsePaper(answer) {
  const s = String(answer).trim().replace('×', 'x').replace(/\s+/g, '').replace(/,/g, '.');
  const m = /^(\d+(?:\.\d+)?)x(\d+(?:\.\d+)?)$/.exec(s);
  return m ? { w: Number(m[1]), h: Number(m[2]) } : null;
}

function driverHintKey(id) {
  return 'quillory.hub.driverHint.' + id;
}

function driverHintApplies(p) {
  return p.connection === 'usb' && isLinuxPage() && storageGet(driverHintKey(p.device_id)) === '1';
}

function driverHint() {
  const box = el('div', 'driver-hint warn-box small');
  box.appendChild(el('span', '', t('driver.hint') + ' '));
  const link = el('a', 'hint-link', t('driver.hintLink'));
  link.href = '#';
  link.addEventListener('click', function (ev) {
    ev.preventDefault();
    ev.stopPropagation();
    hubCall('cmd_open_binding_site', { url: DRIVER_GUIDE_URL }).catch(function (err) {
      showToast(hubFailureText(err), 'error');
    });
  });
  box.appendChild(link);
  box.appendChild(el('span', '', ' ' + t('driver.hintAfter')));
  return box;
}

function findPrinter(id) {
  for (let i = 0; i < devices.printers.length; i++)
    if (devices.printers[i].device_id === id) return devices.printers[i];
  return null;
}

// Draws a printer list returned by the program and what depends on it.
export function setPrinters(list) {
  devices.printers = (Array.isArray(list) ? list : []).filter(function (p) {
    return p && typeof p === 'object';
  });
  drawPrinterList();
  // A printer gone meanwhile is caught by the dialog's buttons.
  if (devices.detailId != null && findPrinter(devices.detailId)) drawPrinterDetail();
}

function drawPrinterList() {
  const list = byId('printerList');
  list.textContent = '';
  const printers = devices.printers;
  if (printers.length === 0) {
    emptyBlockLine(list, 'status.noDevices', 'printers');
  } else {
    [
      ['label', 'status.tagLabel', 'status.groupEmptyLabel'],
      ['document', 'status.tagDocument', 'status.groupEmptyDocument'],
    ].forEach(function (g) {
      const group = printers.filter(function (p) {
        return printerKindOf(p) === g[0];
      });
      list.appendChild(
        el('div', 'group-title', fmt(t('status.groupTitle'), { name: t(g[1]), n: formatNumber(group.length) })),
      );
      if (group.length === 0) list.appendChild(el('div', 'muted small', t(g[2])));
      group.forEach(function (p) {
        list.appendChild(printerRow(p));
      });
    });
  }
  const def =
    printers.filter(function (p) {
      return p.is_default && printerKindOf(p) === 'label';
    })[0] || printers[0];
  byId('printersSum').textContent = def ? '· ' + str(def.name) : '';
  drawDeviceCounts();
  applyBlockOrder();
}

function printerRow(p) {
  const kind = printerKindOf(p);
  const row = el('div', 'printer-row');
  row.title = t('status.clickDetail');
  const line = el('div', 'dev-row');
  const dot = el('span', 'dot dot-off');
  dot.setAttribute('data-printer-dot', '');
  dot.dataset.deviceId = str(p.device_id);
  dot.title = t('dev.offline');
  line.appendChild(dot);
  line.appendChild(el('span', 'dev-name', str(p.name)));
  line.appendChild(el('span', 'dev-detail', connectionLine(p)));
  line.appendChild(el('span', 'tag ' + (kind === 'document' ? 'tag-doc' : 'tag-label'), kindText(kind)));
  if (kind === 'document' && p.is_default_document)
    line.appendChild(el('span', 'tag tag-default', t('status.tagDefaultDocument')));
  else if (kind !== 'document' && p.is_default) line.appendChild(el('span', 'tag tag-default', t('status.tagDefault')));
  row.appendChild(line);

  const actions = el('div', 'dev-actions');
  const isDef = kind === 'document' ? p.is_default_document : p.is_default;
  if (!isDef) {
    actions.appendChild(
      button(kind === 'document' ? 'status.setDefaultDocument' : 'status.setDefaultLabel', 'small', function () {
        setDefaultPrinter(p);
      }),
    );
  }
  actions.appendChild(paperControl(p));
  actions.appendChild(
    button(kind === 'document' ? 'status.changeToLabel' : 'status.changeToDocument', 'small', function () {
      changePrinterKind(p);
    }),
  );
  actions.appendChild(
    button('status.testPrint', 'small', function (ev) {
      testPrint(p, ev.currentTarget);
    }),
  );
  actions.appendChild(
    button('device.removeAction', 'small danger', function () {
      removePrinter(p);
    }),
  );
  row.appendChild(actions);
  if (driverHintApplies(p)) row.appendChild(driverHint());
  row.addEventListener('click', function (ev) {
    if (ev.target.closest('button, select, a, input, label')) return;
    openPrinterDetail(p.device_id);
  });
  return row;
}

// Updates the dots and counts in place so an open selector is not disturbed.
function drawPrinterPresence() {
  document.querySelectorAll('[data-printer-dot]').forEach(function (dot) {
    const present = devices.printerPresence[dot.dataset.deviceId] === true;
    setDot(dot, present ? 'dot-ok' : 'dot-off');
    dot.title = t(present ? 'dev.online' : 'dev.offline');
  });
  drawDeviceCounts();
}

export async function probePrinterPresence() {
  try {
    const found = await hubCall('cmd_discover_printers');
    const presence = {};
    (Array.isArray(found) ? found : []).forEach(function (d) {
      if (d && d.device_id != null) presence[d.device_id] = d.state !== 'offline';
    });
    devices.printerPresence = presence;
  } catch (e) {
    return; // the dots stay grey
  }
  drawPrinterPresence();
}

async function setDefaultPrinter(p) {
  const doc = printerKindOf(p) === 'document';
  try {
    setPrinters(
      await hubCall(doc ? 'cmd_set_default_document_printer' : 'cmd_set_default_label_printer', {
        deviceId: p.device_id,
      }),
    );
    showToast(t(doc ? 'status.defaultDocumentSet' : 'status.defaultLabelSet'), 'success');
  } catch (err) {
    showToast(
      t(doc ? 'status.setDefaultDocumentFail' : 'status.setDefaultLabelFail') + hubFailureText(err, 'sys.detailsInLog'),
      'error',
    );
  }
}

async function changePrinterKind(p) {
  const target = printerKindOf(p) === 'document' ? 'label' : 'document';
  const hadDefault = !!(p.is_default || p.is_default_document);
  try {
    setPrinters(await hubCall('cmd_set_printer_kind', { deviceId: p.device_id, kind: target }));
    showToast(t('status.kindChanged') + (hadDefault ? t('status.kindDefaultCleared') : ''), 'success');
  } catch (err) {
    showToast(t('status.kindChangeFail') + hubFailureText(err, 'sys.detailsInLog'), 'error');
  }
}

async function removePrinter(p, afterRemoved) {
  const name = str(p.name);
  if (!(await askConfirm(fmt(t('device.removeConfirm'), { name: name })))) return;
  try {
    setPrinters(await hubCall('cmd_remove_printer', { deviceId: p.device_id }));
    showToast(fmt(t('device.removed'), { name: name }), 'success');
    if (afterRemoved) afterRemoved();
  } catch (err) {
    showToast(t('device.removeFail') + hubFailureText(err, 'sys.detailsInLog'), 'error');
  }
}

function paperControl(p) {
  const wrap = el('label', 'paper-control small');
  wrap.appendChild(el('span', '', t('status.paperLabel') + ' '));
  const select = el('select', 'paper-select');
  const current = currentPaper(p);
  function option(value, text) {
    const o = el('option', '', text);
    o.value = value;
    select.appendChild(o);
  }
  const presets = PAPER_PRESETS[printerKindOf(p)].map(function (s) {
    return paperValue(s[0], s[1]);
  });
  option('', t('status.paperUndeclared'));
  if (current && presets.indexOf(current) < 0) option(current, paperText(current));
  presets.forEach(function (v) {
    option(v, paperText(v));
  });
  option('custom', t('status.paperCustom'));
  select.value = current;
  select.addEventListener('change', function () {
    changePaper(p, select, current);
  });
  wrap.appendChild(select);
  return wrap;
}

// What the hub found waiting for the printer: the cloud's jobs that need larger paper (none to
// count on a station never linked to a cloud) and the unfinished jobs of its system queue (0 when
// it prints without one). A count the hub could not take is said to be unknown.
function paperWarning(impact) {
  const parts = [];
  const cloud = impact.cloudUnfit;
  const spool = impact.spoolPending;
  if (typeof spool === 'number' && spool > 0) parts.push(tCount('status.paperWarnSpool', spool));
  else if (spool === 0) parts.push(t('status.paperNoneWaiting'));
  else parts.push(t('status.paperSpoolUnknown'));
  if (typeof cloud === 'number' && cloud > 0) parts.push(tCount('status.paperWarnCloud', cloud));
  else if (cloud === 0) parts.push(t('status.paperCloudFits'));
  else parts.push(t(pageState.paired ? 'status.paperCloudUnknown' : 'status.paperNoCloud'));
  return parts.join('\n');
}

async function changePaper(p, select, current) {
  let chosen = select.value;
  function restore() {
    select.value = current;
  }
  let size = null;
  if (chosen === 'custom') {
    const answer = window.prompt(t('status.paperCustomPrompt'), current && paperText(current));
    if (answer == null) return restore();
    size = parsePaper(answer);
    if (!size) {
      showToast(t('status.paperCustomInvalid'), 'error');
      return restore();
    }
    chosen = paperValue(size.w, size.h);
  } else if (chosen) {
    size = parsePaper(chosen);
  }
  if (chosen === current) return restore();
  if (size) {
    let warning;
    try {
      const impact = await hubCall('cmd_get_paper_change_impact', { deviceId: p.device_id, wIn: size.w, hIn: size.h });
      warning = paperWarning(impact && typeof impact === 'object' ? impact : {});
    } catch (e) {
      warning = t('status.paperWarnUnknown');
    }
    const question = fmt(t('status.paperConfirm'), { name: str(p.name), paper: paperText(chosen) });
    if (!(await askConfirm(warning ? question + '\n' + warning : question))) return restore();
  }
  try {
    setPrinters(
      await hubCall('cmd_set_printer_paper', {
        deviceId: p.device_id,
        wIn: size ? size.w : null,
        hIn: size ? size.h : null,
      }),
    );
    showToast(
      fmt(t('status.paperChanged'), { paper: size ? paperText(chosen) : t('status.paperUndeclared') }),
      'success',
    );
  } catch (err) {
    showToast(t('status.paperChangeFail') + hubFailureText(err, 'sys.detailsInLog'), 'error');
    restore();
  }
}

export function withTimeout(promise, ms, failure) {
  let timer;
  const expiry = new Promise(function (resolve, reject) {
    timer = setTimeout(function () {
      reject(failure);
    }, ms);
  });
  return Promise.race([promise, expiry]).finally(function () {
    clearTimeout(timer);
  });
}

async function testPrint(p, btn) {
  const kind = printerKindOf(p);
  const name = str(p.name);
  if (!(await askConfirm(fmt(t(kind === 'document' ? 'test.confirmDocument' : 'test.confirm'), { name: name }))))
    return;
  const label = btn ? btn.textContent : '';
  if (btn) {
    btn.disabled = true;
    btn.textContent = t('test.sending');
  }
  try {
    await withTimeout(hubCall('cmd_test_print', { deviceId: p.device_id }), TEST_PRINT_MS[kind], t('test.timeout'));
    storageRemove(driverHintKey(p.device_id));
    setPrinters(devices.printers);
    showToast(t('test.sent'), 'success');
  } catch (err) {
    let text = errorText(err);
    if (text.indexOf('USB_DRIVER_WINUSB_REQUIRED') >= 0) {
      storageSet(driverHintKey(p.device_id), '1');
      setPrinters(devices.printers);
      text = t('driver.hint');
    } else if (text.indexOf('WS_PORT_IN_USE_OTHER') >= 0) {
      text = portOwnerText(pageState.portOwner);
    } else if (text !== t('test.timeout')) {
      text = hubFailureText(err, 'sys.detailsInLog');
    }
    showToast(t('test.fail') + text, 'error');
  }
  if (btn && btn.isConnected) {
    btn.disabled = false;
    btn.textContent = label;
  }
}

// ---------------------------------------------------------------------------
// Printer detail dialog

function openPrinterDetail(id) {
  devices.detailId = id;
  drawPrinterDetail();
  byId('printerDialog').hidden = false;
}

function closePrinterDetail() {
  devices.detailId = null;
  byId('printerDialog').hidden = true;
}

function drawPrinterDetail() {
  const p = findPrinter(devices.detailId);
  if (!p) return;
  const kind = printerKindOf(p);
  const box = byId('printerDetail');
  box.textContent = '';
  const yes = function (flag) {
    return t(flag ? 'device.yes' : 'device.no');
  };
  [
    ['device.name', str(p.name)],
    ['device.model', p.model ? String(p.model) : '—'],
    ['device.connection', connectionText(p.connection) || '—'],
    ['device.address', str(p.address)],
    ['device.type', kindText(kind)],
    kind === 'document'
      ? ['device.isDefaultDocument', yes(p.is_default_document)]
      : ['device.isDefault', yes(p.is_default)],
    ['device.status', t('device.configured')],
  ].forEach(function (r) {
    box.appendChild(el('div', 'muted', t(r[0])));
    box.appendChild(el('div', '', r[1]));
  });
  const hint = byId('printerDetailHint');
  hint.textContent = '';
  if (driverHintApplies(p)) hint.appendChild(driverHint());
  byId('printerDetailKind').textContent = t(kind === 'document' ? 'status.changeToLabel' : 'status.changeToDocument');
}

// Each button looks its printer up again; a printer gone meanwhile ends the dialog.
function detailPrinterOrGone() {
  const p = findPrinter(devices.detailId);
  if (p) return p;
  showToast(t('test.deviceGone'), 'error');
  closePrinterDetail();
  refreshStatus();
  return null;
}

export function wirePrinterDetail() {
  byId('printerDetailClose').addEventListener('click', closePrinterDetail);
  registerDialog('printerDialog', closePrinterDetail);
  byId('printerDetailRemove').addEventListener('click', function () {
    const p = detailPrinterOrGone();
    if (p) removePrinter(p, closePrinterDetail);
  });
  byId('printerDetailKind').addEventListener('click', function () {
    const p = detailPrinterOrGone();
    if (p) changePrinterKind(p);
  });
  byId('printerDetailTest').addEventListener('click', function (ev) {
    const p = detailPrinterOrGone();
    if (p) testPrint(p, ev.currentTarget);
  });
}

// ---------------------------------------------------------------------------
// Printer setup (the printer pane)

// The pane's controls of the add-device dialog.
export function wirePrinterPane() {
  byId('wizRescan').addEventListener('click', function () {
    runWizardDiscovery(true);
  });
  byId('wizManualAdd').addEventListener('click', addManualPrinter);
  byId('wizManual').addEventListener('keydown', function (ev) {
    if (ev.key === 'Enter') addManualPrinter();
  });
  byId('wizZadig').addEventListener('click', function () {
    showToast(t('wiz.zadigAlert'), 'success');
  });
  byId('wizDone').addEventListener('click', finishSetup);
}

deviceKinds.printers.open = function () {
  drawManualKind();
  drawWizardSummary();
  runWizardDiscovery();
};
deviceKinds.printers.redraw = function () {
  drawManualKind();
  drawWizardSummary();
  redrawWizardList();
};

export const wiz = {
  selection: new Map(), // device id -> {name, isDefault, kind}
  kindChoice: {}, // kind last picked per device id
  configured: [], // configured printers seen by the last discovery
  manualKind: 'label',
  busy: false,
};

function guessKind(name) {
  return /zebra|label|thermal|zpl|barcode/.test(str(name).toLowerCase()) ? 'label' : 'document';
}

function preselectedKind(record) {
  const id = record.device_id;
  const chosen = wiz.selection.get(id);
  if (chosen) return chosen.kind;
  if (wiz.kindChoice[id]) return wiz.kindChoice[id];
  if (record.kind === 'label' || record.kind === 'document') return record.kind;
  return guessKind(record.name);
}

// Two large options; onPick gets 'label' or 'document'.
function kindPicker(current, group, onPick) {
  const box = el('div', 'kind-picker');
  [
    ['label', 'status.tagLabel', 'wiz.kindLabelDesc'],
    ['document', 'status.tagDocument', 'wiz.kindDocDesc'],
  ].forEach(function (k) {
    const option = el('label', 'kind-option' + (current === k[0] ? ' selected' : ''));
    const radio = el('input');
    radio.type = 'radio';
    radio.name = group;
    radio.value = k[0];
    radio.checked = current === k[0];
    radio.addEventListener('change', function () {
      box.querySelectorAll('.kind-option').forEach(function (o) {
        o.classList.toggle('selected', o.contains(radio));
      });
      onPick(k[0]);
    });
    option.appendChild(radio);
    option.appendChild(el('strong', '', ' ' + t(k[1])));
    option.appendChild(el('div', 'muted small', t(k[2])));
    box.appendChild(option);
  });
  return box;
}

let wizRowSeq = 0;

async function runWizardDiscovery(rescan) {
  const list = byId('wizList');
  const message = byId('wizMessage');
  const rescanBtn = byId('wizRescan');
  list.textContent = t('wiz.searching');
  message.hidden = true;
  if (rescan) rescanBtn.textContent = t('wiz.rescanning');
  rescanBtn.disabled = true;
  let discovered = [];
  try {
    const found = await hubCall('cmd_discover_printers');
    discovered = Array.isArray(found) ? found : [];
  } catch (err) {
    const text = errorText(err);
    message.textContent =
      text === t('sys.bridgeMissing') ? text : t('wiz.searchFail') + hubFailureText(err, 'sys.detailsInLog');
    message.hidden = false;
  }
  try {
    const configured = await hubCall('cmd_list_configured_printers');
    wiz.configured = (Array.isArray(configured) ? configured : []).filter(function (p) {
      return p && p.device_id != null;
    });
  } catch (err) {
    message.textContent = t('status.loadFailPrefix') + hubFailureText(err, 'sys.detailsInLog');
    message.hidden = false;
  }
  rescanBtn.disabled = false;
  rescanBtn.textContent = t('wiz.rescan');
  // A rescan ticks again every configured printer the user had unticked.
  // A default chosen meanwhile keeps its place.
  wiz.configured.forEach(function (p) {
    if (wiz.selection.has(p.device_id)) return;
    let taken = false;
    wiz.selection.forEach(function (entry) {
      taken = taken || entry.isDefault;
    });
    wiz.selection.set(p.device_id, {
      name: str(p.name),
      isDefault: !!p.is_default && !taken,
      kind: preselectedKind(p),
    });
  });
  const known = {};
  const rows = wiz.configured.map(function (p) {
    known[p.device_id] = true;
    return p;
  });
  discovered.forEach(function (d) {
    if (d && d.device_id != null && !known[d.device_id]) {
      known[d.device_id] = true;
      rows.push(d);
    }
  });
  drawWizardList(rows);
  drawWizardSummary();
}

let wizardRowsDrawn = null; // the rows of the last discovery, for a redraw in another language

function redrawWizardList() {
  if (wizardRowsDrawn) drawWizardList(wizardRowsDrawn);
}

// After a language change: the open detail dialog.
export function redrawPrinterDetail() {
  if (!byId('printerDialog').hidden) drawPrinterDetail();
}

function drawWizardList(rows) {
  wizardRowsDrawn = rows;
  const list = byId('wizList');
  list.textContent = '';
  if (rows.length === 0) list.appendChild(el('div', 'muted', t('wiz.noFound')));
  rows.forEach(function (record) {
    list.appendChild(wizardRow(record));
  });
  byId('wizWinusb').hidden = !(
    isLinuxPage() &&
    rows.some(function (r) {
      return r.connection === 'usb';
    })
  );
}

function wizardRow(record) {
  const id = record.device_id;
  const name = str(record.name);
  const row = el('div', 'wiz-row');
  const line = el('div', 'dev-row');
  const tick = el('input', 'wiz-tick');
  tick.type = 'checkbox';
  tick.checked = wiz.selection.has(id);
  line.appendChild(tick);
  line.appendChild(el('span', 'dev-name', name));
  line.appendChild(el('span', 'dev-detail', connectionLine(record)));
  const defLabel = el('label', 'small wiz-default');
  defLabel.title = t('wiz.setDefault');
  const radio = el('input');
  radio.type = 'radio';
  radio.name = 'wizDefault';
  radio.checked = !!(wiz.selection.get(id) && wiz.selection.get(id).isDefault);
  defLabel.appendChild(radio);
  defLabel.appendChild(el('span', '', ' ' + t('wiz.default')));
  line.appendChild(defLabel);
  row.appendChild(line);
  let kind = preselectedKind(record);
  row.appendChild(
    kindPicker(kind, 'wizKind' + ++wizRowSeq, function (picked) {
      kind = picked;
      wiz.kindChoice[id] = picked;
      const chosen = wiz.selection.get(id);
      if (chosen) chosen.kind = picked;
      drawWizardSummary();
    }),
  );
  tick.addEventListener('change', function () {
    if (tick.checked) wiz.selection.set(id, { name: name, isDefault: false, kind: kind });
    else {
      wiz.selection.delete(id);
      radio.checked = false;
    }
    drawWizardSummary();
  });
  // The default radio on an unticked printer ticks it as well.
  radio.addEventListener('change', function () {
    if (!wiz.selection.has(id)) wiz.selection.set(id, { name: name, isDefault: false, kind: kind });
    tick.checked = true;
    wiz.selection.forEach(function (entry, key) {
      entry.isDefault = key === id;
    });
    drawWizardSummary();
  });
  return row;
}

function drawWizardSummary() {
  const box = byId('wizSummary');
  box.textContent = '';
  if (wiz.selection.size === 0) box.appendChild(el('div', 'muted', t('wiz.noPrinter')));
  wiz.selection.forEach(function (entry) {
    box.appendChild(
      el('div', '', entry.name + (entry.isDefault ? t('wiz.defaultSuffix') : '') + ' · ' + kindText(entry.kind)),
    );
  });
  const dropped = wiz.configured.filter(function (p) {
    return !wiz.selection.has(p.device_id);
  });
  const warn = byId('wizRemoveWarn');
  warn.textContent = '';
  warn.hidden = dropped.length === 0;
  if (dropped.length) {
    warn.appendChild(el('div', '', t('wiz.removeTitle')));
    dropped.forEach(function (p) {
      warn.appendChild(el('div', 'wiz-dropped', str(p.name)));
    });
  }
}

// "a.b.c.d" or "a.b.c.d:port" with groups up to 255 and a port 1-65535.
function parsePrinterAddress(text) {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})(?::(\d{1,5}))?$/.exec(text);
  if (!m) return null;
  for (let i = 1; i <= 4; i++) if (Number(m[i]) > 255) return null;
  if (m[5] !== undefined && (Number(m[5]) < 1 || Number(m[5]) > 65535)) return null;
  return 'net:' + text + (m[5] === undefined ? ':9100' : '');
}

function addManualPrinter() {
  const field = byId('wizManual');
  const text = field.value.trim();
  if (!text) return;
  const id = parsePrinterAddress(text);
  if (!id) {
    showToast(t('wiz.invalidIp'), 'error');
    return;
  }
  wiz.selection.set(id, { name: t('wiz.netPrinter') + ' ' + text, isDefault: false, kind: wiz.manualKind });
  field.value = '';
  drawWizardSummary();
  runWizardDiscovery(true);
}

async function finishSetup() {
  if (wiz.busy) return;
  drawWizardSummary();
  const done = byId('wizDone');
  const errorLine = byId('wizFinishError');
  errorLine.hidden = true;
  const entries = [];
  wiz.selection.forEach(function (entry, id) {
    entries.push({ id: id, entry: entry });
  });
  const missingKind = entries.some(function (e) {
    return e.entry.kind !== 'label' && e.entry.kind !== 'document';
  });
  if (missingKind) {
    errorLine.textContent = t('wiz.kindRequired');
    errorLine.hidden = false;
    showToast(t('wiz.kindRequired'), 'error');
    return;
  }
  wiz.busy = true;
  done.disabled = true;
  done.textContent = t('wiz.finishing');
  try {
    for (let i = 0; i < entries.length; i++) {
      const e = entries[i];
      await hubCall('cmd_register_printer', {
        deviceId: e.id,
        name: e.entry.name,
        isDefault: !!e.entry.isDefault,
        kind: e.entry.kind,
      });
    }
    await hubCall('cmd_prune_unselected_printers', {
      keepIds: entries.map(function (e) {
        return e.id;
      }),
    });
    // Registering keeps the first flagged entry, so a default chosen over an
    // old one that was just pruned would otherwise be left without the flag.
    const labelDefault = entries.filter(function (e) {
      return e.entry.isDefault && e.entry.kind === 'label';
    })[0];
    if (labelDefault) await hubCall('cmd_set_default_label_printer', { deviceId: labelDefault.id });
    await hubCall('cmd_complete_setup');
    closeAddDevice();
    showView('status');
    refreshStatus();
  } catch (err) {
    const text = t('wiz.finishFail') + hubFailureText(err, 'sys.detailsInLog');
    errorLine.textContent = text;
    errorLine.hidden = false;
    showToast(text + t('wiz.finishFailHint'), 'error');
  }
  wiz.busy = false;
  done.disabled = false;
  done.textContent = t('wiz.done');
}

function drawManualKind() {
  const box = byId('wizManualKind');
  box.textContent = '';
  box.appendChild(
    kindPicker(wiz.manualKind, 'wizManualKindPick', function (k) {
      wiz.manualKind = k;
    }),
  );
}
