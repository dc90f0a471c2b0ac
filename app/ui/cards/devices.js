// The device section: presence and counts of every device block, the block order and the
// add-device dialog whose panes the printer, scale and camera modules fill. Those modules import
// this one and put their part into deviceKinds when they load; this one imports none of them.
import { button, byId, el, fmt, registerDialog } from '../page.js';
import { t, tCount } from '../i18n.js';

// ---------------------------------------------------------------------------
// Device section: presence, counts, overview and block order

export const SCALE_FRESH_MS = 60000;

export const devices = {
  printers: [],
  printerPresence: {}, // device id -> true/false from the latest discovery
  detailId: null, // printer shown in the detail dialog
  pane: null, // current add-device pane
};

function printerPresent(p) {
  return devices.printerPresence[p.device_id] === true;
}

function printerCounts() {
  return { n: devices.printers.length, m: devices.printers.filter(printerPresent).length };
}

// One entry a kind, by pane name. counts(): {n: configured, m: present}; open(), redraw() (after a
// language change) and close() serve the kind's pane of the add-device dialog. The printers'
// counts are this module's; the rest each kind's module sets when it loads.
export const deviceKinds = {
  printers: { counts: printerCounts },
  scales: {},
  camera: {},
};

function paneCall(pane, step) {
  const kind = deviceKinds[pane];
  if (kind && typeof kind[step] === 'function') kind[step]();
}

function countText(c) {
  return c.n > 0 ? tCount('status.countSummary', c.n, { m: c.m }) : '';
}

// Block counts, the section total and the identity card's overview line.
export function drawDeviceCounts() {
  const cats = [
    ['identity.ovPrinter', printerCounts(), 'printersCount'],
    ['identity.ovScale', deviceKinds.scales.counts(), 'scalesCount'],
    ['identity.ovCamera', deviceKinds.camera.counts(), 'camerasCount'],
  ];
  const total = { n: 0, m: 0 };
  const overview = [];
  cats.forEach(function (cat) {
    const c = cat[1];
    total.n += c.n;
    total.m += c.m;
    const node = byId(cat[2]);
    if (node) node.textContent = countText(c);
    if (c.n > 0) overview.push(fmt(t('identity.ovLine'), { m: c.m, n: c.n, cat: t(cat[0]) }));
  });
  byId('devicesSum').textContent = countText(total);
  const line = byId('deviceOverview');
  line.textContent = overview.join(' · ');
  line.hidden = overview.length === 0;
}

// Fixed order, but blocks with devices come before empty ones.
export function applyBlockOrder() {
  const blocks = [
    ['printersBlock', devices.printers.length > 0],
    ['scalesBlock', deviceKinds.scales.counts().n > 0],
    ['camerasBlock', deviceKinds.camera.counts().n > 0],
    ['edgeBlock', true],
  ]
    .map(function (b) {
      return [byId(b[0]), b[1]];
    })
    .filter(function (b) {
      return b[0];
    });
  const section = byId('devicesSection');
  blocks
    .filter(function (b) {
      return b[1];
    })
    .concat(
      blocks.filter(function (b) {
        return !b[1];
      }),
    )
    .forEach(function (b) {
      section.appendChild(b[0]);
    });
}

export function emptyBlockLine(list, key, pane) {
  const box = el('div', 'empty-block');
  box.appendChild(el('div', 'muted', t(key)));
  box.appendChild(
    button('dev.addDevice', 'primary small', function () {
      openAddDevice(pane);
    }),
  );
  list.appendChild(box);
}

// ---------------------------------------------------------------------------
// Add-device dialog

const PANE_TITLES = { printers: 'status.printersTitle', scales: 'status.scalesTitle', camera: 'lm.title' };
const PANE_IDS = { printers: 'panePrinters', scales: 'paneScales', camera: 'paneCamera' };

function drawAddDeviceTitle() {
  if (devices.pane)
    byId('addDeviceTitle').textContent = fmt(t('addDevice.paneTitle'), { name: t(PANE_TITLES[devices.pane]) });
}

// After a language change: the open dialog's texts drawn by script.
export function redrawAddDevice() {
  if (!devices.pane) return;
  drawAddDeviceTitle();
  paneCall(devices.pane, 'redraw');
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
  paneCall(pane, 'open');
}

export function closeAddDevice() {
  devices.pane = null;
  Object.keys(deviceKinds).forEach(function (pane) {
    paneCall(pane, 'close');
  });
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
}
