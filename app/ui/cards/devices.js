// The device section: presence and counts of every device block, the block order and the
// add-device dialog whose panes the printer, scale and camera modules fill.
import { button, byId, el, fmt, registerDialog, showToast } from '../app.js';
import { forgetPinnedCamera, lmCameraCounts, openCameraPane } from './camera.js';
import {
  addManualPrinter, drawManualKind, drawWizardSummary, finishSetup, redrawWizardList, runWizardDiscovery,
} from './printers.js';
import { openScalePane, redrawScalePane, scaleCounts, scales, stopScaleWatch } from './scales.js';
import { t, tCount } from '../i18n.js';

// ---------------------------------------------------------------------------
// Device section: presence, counts, overview and block order

export var SCALE_FRESH_MS = 60000;

export var devices = {
  printers: [],
  printerPresence: {}, // device id -> true/false from the latest discovery
  detailId: null, // printer shown in the detail dialog
  pane: null, // current add-device pane
  cameraCounts: lmCameraCounts, // the camera card's rows
};

function printerPresent(p) {
  return devices.printerPresence[p.device_id] === true;
}

function printerCounts() {
  return { n: devices.printers.length, m: devices.printers.filter(printerPresent).length };
}

function countText(c) {
  return c.n > 0 ? tCount('status.countSummary', c.n, { m: c.m }) : '';
}

// Block counts, the section total and the identity card's overview line.
export function drawDeviceCounts() {
  var cats = [
    ['identity.ovPrinter', printerCounts(), 'printersCount'],
    ['identity.ovScale', scaleCounts(), 'scalesCount'],
    ['identity.ovCamera', devices.cameraCounts(), 'camerasCount'],
  ];
  var total = { n: 0, m: 0 };
  var overview = [];
  cats.forEach(function (cat) {
    var c = cat[1];
    total.n += c.n;
    total.m += c.m;
    var node = byId(cat[2]);
    if (node) node.textContent = countText(c);
    if (c.n > 0) overview.push(fmt(t('identity.ovLine'), { m: c.m, n: c.n, cat: t(cat[0]) }));
  });
  byId('devicesSum').textContent = countText(total);
  var line = byId('deviceOverview');
  line.textContent = overview.join(' · ');
  line.hidden = overview.length === 0;
}

// Fixed order, but blocks with devices come before empty ones.
export function applyBlockOrder() {
  var blocks = [
    ['printersBlock', devices.printers.length > 0],
    ['scalesBlock', scales.configured.length > 0],
    ['camerasBlock', devices.cameraCounts().n > 0],
    ['edgeBlock', true],
  ]
    .map(function (b) {
      return [byId(b[0]), b[1]];
    })
    .filter(function (b) {
      return b[0];
    });
  var section = byId('devicesSection');
  blocks
    .filter(function (b) {
      return b[1];
    })
    .concat(
      blocks.filter(function (b) {
        return !b[1];
      })
    )
    .forEach(function (b) {
      section.appendChild(b[0]);
    });
}

export function emptyBlockLine(list, key, pane) {
  var box = el('div', 'empty-block');
  box.appendChild(el('div', 'muted', t(key)));
  box.appendChild(
    button('dev.addDevice', 'primary small', function () {
      openAddDevice(pane);
    })
  );
  list.appendChild(box);
}

// ---------------------------------------------------------------------------
// Add-device dialog

var PANE_TITLES = { printers: 'status.printersTitle', scales: 'status.scalesTitle', camera: 'lm.title' };
var PANE_IDS = { printers: 'panePrinters', scales: 'paneScales', camera: 'paneCamera' };

function drawAddDeviceTitle() {
  if (devices.pane) byId('addDeviceTitle').textContent = fmt(t('addDevice.paneTitle'), { name: t(PANE_TITLES[devices.pane]) });
}

// After a language change: the open dialog's texts drawn by script.
export function redrawAddDevice() {
  if (!devices.pane) return;
  drawAddDeviceTitle();
  if (devices.pane === 'printers') {
    drawManualKind();
    drawWizardSummary();
    redrawWizardList();
  } else if (devices.pane === 'scales') {
    redrawScalePane();
  }
}

export function openAddDevice(pane) {
  if (!PANE_IDS[pane]) return;
  devices.pane = pane;
  drawAddDeviceTitle();
  Object.keys(PANE_IDS).forEach(function (name) {
    byId(PANE_IDS[name]).hidden = name !== pane;
  });
  // The camera pane has its own close button; the finish button belongs to the printers.
  byId('addDeviceActions').hidden = pane === 'camera';
  byId('wizDone').hidden = pane !== 'printers';
  byId('addDeviceDialog').hidden = false;
  if (pane === 'printers') {
    drawManualKind();
    drawWizardSummary();
    runWizardDiscovery();
  } else if (pane === 'scales') {
    openScalePane();
  } else if (pane === 'camera') {
    openCameraPane();
  }
}

export function closeAddDevice() {
  devices.pane = null;
  stopScaleWatch();
  forgetPinnedCamera();
  byId('addDeviceDialog').hidden = true;
}

export function wireAddDevice() {
  byId('addDeviceClose').addEventListener('click', closeAddDevice);
  registerDialog('addDeviceDialog', closeAddDevice);
  document.querySelectorAll('[data-add-pane]').forEach(function (b) {
    b.addEventListener('click', function (ev) {
      ev.stopPropagation();
      openAddDevice(b.getAttribute('data-add-pane'));
    });
  });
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
  byId('addScaleRescan').addEventListener('click', openScalePane);
}
