// The scale block, the serial settings form and the add-device dialog's scale pane.
import {
  askConfirm,
  button,
  byId,
  el,
  errorText,
  fmt,
  hubCall,
  hubFailureText,
  setDot,
  showToast,
  str,
} from '../page.js';
import {
  applyBlockOrder,
  closeAddDevice,
  deviceKinds,
  devices,
  drawDeviceCounts,
  emptyBlockLine,
  SCALE_FRESH_MS,
} from './devices.js';
import { withTimeout } from './printers.js';
import { formatNumber, HUB_I18N, HUB_LANGS, t } from '../i18n.js';

// ---------------------------------------------------------------------------
// Scale block

const SCALE_WATCHDOG_MS = 8000;
const SCALE_BAUDS = [1200, 2400, 4800, 9600, 19200, 38400];
const FALLBACK_SCALE_PRESETS = [
  { code: 'generic_ascii', baud: 9600, data_bits: 8, parity: 'none', stop_bits: 1 },
  { code: 'toledo_continuous', baud: 9600, data_bits: 7, parity: 'even', stop_bits: 1 },
  { code: 'nci', baud: 9600, data_bits: 8, parity: 'none', stop_bits: 1 },
  { code: 'cas', baud: 9600, data_bits: 8, parity: 'none', stop_bits: 1 },
  { code: 'and_stream', baud: 9600, data_bits: 7, parity: 'even', stop_bits: 1 },
  { code: 'custom_ascii', baud: 9600, data_bits: 8, parity: 'none', stop_bits: 1 },
];

export const scales = {
  configured: [],
  discovered: [],
  found: {}, // device ids of the latest discovery
  lastReading: {}, // device id -> time of the last weight a preview or a test read brought
  readFailed: {}, // device id -> true while the last test read brought no weight
  previewing: {}, // device id -> true while its preview is on
  presets: FALLBACK_SCALE_PRESETS,
  rows: new Map(), // device id -> {row, dot, weight, state, previewBtn}
  paneDots: new Map(), // device id -> dot of a discovered row of the add-scale pane
  watch: null,
};

function readingFresh(id) {
  return scales.lastReading[id] !== undefined && Date.now() - scales.lastReading[id] < SCALE_FRESH_MS;
}

// A serial port that exists says nothing about a scale behind it: only a weight does. A USB scale
// found by discovery is the device itself.
function scalePresent(s) {
  if (readingFresh(s.device_id)) return true;
  if (scales.readFailed[s.device_id]) return false;
  return s.family === 'hid' && scales.found[s.device_id] === true;
}

function scaleCounts() {
  return {
    n: scales.configured.length,
    m: scales.configured.filter(scalePresent).length,
  };
}

// What a test read or a preview found out about a scale.
function noteReading(id, gotWeight) {
  if (gotWeight) {
    scales.lastReading[id] = Date.now();
    delete scales.readFailed[id];
  } else {
    delete scales.lastReading[id];
    scales.readFailed[id] = true;
  }
}

// A dot's colour and tooltip: green with a weight, amber after a read that brought none, grey
// while nothing was read.
function drawScaleDot(dot, s) {
  const id = s.device_id;
  const present = scalePresent(s);
  const failed = !present && scales.readFailed[id] === true;
  setDot(dot, present ? 'dot-ok' : failed ? 'dot-warn' : 'dot-off');
  dot.title = t(
    readingFresh(id)
      ? 'scale.dotReading'
      : present
        ? 'dev.online'
        : failed
          ? 'scale.dotReadFailed'
          : 'scale.dotNoReading',
  );
}

function presetName(code) {
  const preset = scales.presets.filter(function (p) {
    return p.code === code;
  })[0];
  const key = preset && preset.name_key ? String(preset.name_key) : 'scale.proto.' + code;
  const text = t(key);
  return text === key ? str(code) : text;
}

function hasWeight(grams) {
  return typeof grams === 'number' && isFinite(grams);
}

function formatWeight(grams, stable) {
  const g = Number(grams);
  const tenth = Math.round(g * 10) / 10;
  const digits = function (n) {
    return { minimumFractionDigits: n, maximumFractionDigits: n };
  };
  const text = tenth >= 1000 ? formatNumber(g / 1000, digits(2)) + ' kg' : formatNumber(tenth, digits(1)) + ' g';
  return text + t(stable === true ? 'status.weightStable' : 'status.weighing');
}

// The time-out code never reaches the user.
function scaleErrorText(err) {
  const text = errorText(err);
  return text.indexOf('SCALE_CMD_TIMEOUT') >= 0 ? t('scale.cmdTimeout') : hubFailureText(err);
}

function scaleCall(cmd, args) {
  return withTimeout(hubCall(cmd, args), SCALE_WATCHDOG_MS, 'SCALE_CMD_TIMEOUT');
}

async function loadScalePresets() {
  try {
    const presets = await hubCall('cmd_list_scale_presets');
    if (Array.isArray(presets) && presets.length) scales.presets = presets;
  } catch (e) {
    // the previous or the built-in table stays
  }
}

export async function reloadScales() {
  await loadScalePresets();
  try {
    const both = await Promise.all([hubCall('cmd_list_configured_scales'), hubCall('cmd_discover_scales')]);
    scales.configured = (Array.isArray(both[0]) ? both[0] : []).filter(function (s) {
      return s && typeof s === 'object';
    });
    scales.discovered = (Array.isArray(both[1]) ? both[1] : []).filter(function (s) {
      return s && typeof s === 'object';
    });
    scales.found = {};
    scales.discovered.forEach(function (d) {
      scales.found[d.device_id] = true;
    });
    drawScaleList();
  } catch (err) {
    scales.configured = [];
    scales.discovered = [];
    scales.found = {};
    scales.rows = new Map();
    byId('scaleList').textContent = t('status.loadFailPrefix') + hubFailureText(err, 'sys.detailsInLog');
    byId('scalesSum').textContent = '';
    drawDeviceCounts();
    applyBlockOrder();
  }
}

function headerScale() {
  return (
    scales.configured.filter(function (s) {
      return s.is_default;
    })[0] ||
    scales.configured[0] ||
    null
  );
}

function drawScaleList() {
  const list = byId('scaleList');
  const kept = openForms(list);
  list.textContent = '';
  scales.rows = new Map();
  if (scales.configured.length === 0) emptyBlockLine(list, 'scale.noneYet', 'scales');
  scales.configured.forEach(function (s) {
    list.appendChild(scaleRow(s, kept[s.device_id]));
  });
  const head = headerScale();
  byId('scalesSum').textContent = head ? '· ' + scaleName(head) : '';
  drawScalePresence();
  applyBlockOrder();
}

// keptForm: what an open settings form of this row held before a redraw.
function scaleRow(s, keptForm) {
  const id = s.device_id;
  const row = el('div', 'scale-row');
  const line = el('div', 'dev-row');
  const dot = el('span', 'dot dot-off');
  line.appendChild(dot);
  const name = scaleName(s);
  line.appendChild(el('span', 'dev-name', name));
  let parts = unsaid(name, [t(s.family === 'hid' ? 'scale.familyHid' : 'scale.familySerial')]);
  if (s.family !== 'hid') parts.push(presetName(s.protocol));
  parts = parts.concat(unsaid(name, [s.port ? String(s.port) : str(id)]));
  if (s.is_default) parts.push(t('scale.defaultBadge'));
  line.appendChild(el('span', 'dev-detail', parts.join(' · ')));
  const weight = el('span', 'scale-weight', '—');
  const state = el('span', 'scale-state small');
  line.appendChild(weight);
  line.appendChild(state);
  row.appendChild(line);

  const actions = el('div', 'dev-actions');
  const testBtn = button('scale.testRead', 'small', async function () {
    testBtn.disabled = true;
    testBtn.textContent = t('status.readingWeight');
    try {
      const reading = (await scaleCall('cmd_scale_test_read', { deviceId: id })) || {};
      const got = hasWeight(reading.weight_g);
      noteReading(id, got);
      weight.textContent = got ? formatWeight(reading.weight_g, reading.stable) : '—';
    } catch (err) {
      noteReading(id, false);
      weight.textContent = '—';
      showToast(t('status.weightFail') + scaleErrorText(err), 'error');
    }
    drawScalePresence();
    testBtn.disabled = false;
    testBtn.textContent = t('scale.testRead');
  });
  actions.appendChild(testBtn);
  const previewBtn = button(scales.previewing[id] ? 'scale.previewOff' : 'scale.previewOn', 'small', function () {
    toggleScalePreview(id, previewBtn);
  });
  actions.appendChild(previewBtn);
  if (!s.is_default) {
    actions.appendChild(
      button('scale.setDefault', 'small', async function () {
        try {
          await hubCall('cmd_set_default_scale', { deviceId: id });
          await reloadScales();
        } catch (err) {
          showToast(hubFailureText(err), 'error');
        }
      }),
    );
  }
  function openSettings(kept) {
    if (row.querySelector('.serial-form')) return;
    showForm(
      row,
      kept,
      serialForm(
        { ...s, name: scaleName(s) },
        async function (entry) {
          await hubCall('cmd_register_scale', { entry: entry });
          showToast(t('scale.saved'), 'success');
          await reloadScales();
        },
        kept,
        function (got) {
          noteReading(id, got);
          drawScalePresence();
        },
      ),
    );
  }
  if (s.family !== 'hid') {
    actions.appendChild(
      button('scale.settings', 'small', function () {
        openSettings(null);
      }),
    );
  }
  actions.appendChild(
    button('scale.remove', 'small danger', async function () {
      if (!(await askConfirm(fmt(t('scale.removeConfirm'), { name: scaleName(s) })))) return;
      try {
        if (scales.previewing[id]) {
          delete scales.previewing[id];
          await hubCall('cmd_stop_scale_preview', { deviceId: id }).catch(function () {});
        }
        await hubCall('cmd_remove_scale', { deviceId: id });
        await reloadScales();
      } catch (err) {
        showToast(hubFailureText(err), 'error');
      }
    }),
  );
  row.appendChild(actions);
  if (s.family === 'hid') row.appendChild(el('div', 'muted small', t('scale.hidUnverified')));
  if (s.family !== 'hid' && keptForm) openSettings(keptForm);
  scales.rows.set(id, { dot: dot, weight: weight, state: state, scale: s });
  return row;
}

async function toggleScalePreview(id, btn) {
  btn.disabled = true;
  try {
    if (scales.previewing[id]) {
      await hubCall('cmd_stop_scale_preview', { deviceId: id });
      delete scales.previewing[id];
    } else {
      await scaleCall('cmd_start_scale_preview', { deviceId: id });
      scales.previewing[id] = true;
    }
  } catch (err) {
    showToast(scaleErrorText(err), 'error');
  }
  btn.disabled = false;
  btn.textContent = t(scales.previewing[id] ? 'scale.previewOff' : 'scale.previewOn');
}

// Dots and counts from cached data only.
export function drawScalePresence() {
  scales.rows.forEach(function (r) {
    drawScaleDot(r.dot, r.scale);
  });
  scales.paneDots.forEach(function (p) {
    drawScaleDot(p.dot, p.scale);
  });
  drawDeviceCounts();
}

export function onScalePreview(ev) {
  const id = ev.device_id;
  if (id == null) return;
  const weighed = hasWeight(ev.weight_g);
  if (weighed) noteReading(id, true);
  const r = scales.rows.get(id);
  if (r) {
    if (weighed) r.weight.textContent = formatWeight(ev.weight_g, ev.stable);
    r.state.textContent =
      ev.state === 'overload' ? t('scale.stateOverload') : ev.state === 'error' ? t('scale.stateError') : '';
  }
  const head = headerScale();
  if (head && head.device_id === id && weighed) {
    byId('scalesSum').textContent = '· ' + scaleName(head) + ' · ' + formatWeight(ev.weight_g, ev.stable);
  }
  drawScalePresence();
}

// ---------------------------------------------------------------------------
// Serial form

function selectOf(values, current) {
  const select = el('select');
  values.forEach(function (v) {
    const o = el('option', '', v[1]);
    o.value = v[0];
    select.appendChild(o);
  });
  select.value = current;
  return select;
}

// The open serial forms of a list by device id, each as its keep() gives it.
function openForms(list) {
  const kept = {};
  list.querySelectorAll('.serial-form').forEach(function (form) {
    const held = typeof form.keep === 'function' ? form.keep() : null;
    if (held) kept[form.getAttribute('data-device-id')] = held;
  });
  return kept;
}

// base: the scale entry to start from; onSave(entry) may reject with an error; onRead(got) hears
// whether a test read brought a weight. kept: what the same form held before a redraw (its
// choices, the name typed, the last reading, the focus), so that it comes back as it was.
function serialForm(base, onSave, kept, onRead) {
  const form = el('div', 'serial-form card');
  form.setAttribute('data-device-id', str(base.device_id));
  function field(key, control) {
    const wrap = el('label', 'form-field small');
    wrap.appendChild(el('span', 'muted', t(key)));
    wrap.appendChild(control);
    form.appendChild(wrap);
    return control;
  }
  const presetOptions = scales.presets.map(function (p) {
    return [str(p.code), presetName(p.code)];
  });
  const protocol = field('scale.fProtocol', selectOf(presetOptions, str(base.protocol)));
  const name = field('scale.fName', el('input'));
  name.type = 'text';
  name.placeholder = t('scale.namePlaceholder');
  name.value = str(base.name);
  // A name the user typed survives a redraw; the one the page suggested follows the language.
  let nameTyped = false;
  name.addEventListener('input', function () {
    nameTyped = true;
  });
  const bauds = SCALE_BAUDS.slice();
  if (base.baud != null && bauds.indexOf(Number(base.baud)) < 0) bauds.push(Number(base.baud));
  function numbers(list) {
    return list.map(function (n) {
      return [String(n), String(n)];
    });
  }
  const baud = field('scale.fBaud', selectOf(numbers(bauds), String(base.baud != null ? base.baud : 9600)));
  const dataBits = field(
    'scale.fDataBits',
    selectOf(numbers([7, 8]), String(base.data_bits != null ? base.data_bits : 8)),
  );
  const parity = field(
    'scale.fParity',
    selectOf(
      [
        ['none', t('scale.parityNone')],
        ['even', t('scale.parityEven')],
        ['odd', t('scale.parityOdd')],
      ],
      str(base.parity || 'none'),
    ),
  );
  const stopBits = field(
    'scale.fStopBits',
    selectOf(numbers([1, 2]), String(base.stop_bits != null ? base.stop_bits : 1)),
  );
  const unit = field(
    'scale.fUnit',
    selectOf(
      [
        ['', t('scale.unitAuto')],
        ['kg', 'kg'],
        ['lb', 'lb'],
        ['g', 'g'],
      ],
      str(base.unit_hint),
    ),
  );
  protocol.addEventListener('change', function () {
    const preset = scales.presets.filter(function (p) {
      return String(p.code) === protocol.value;
    })[0];
    if (!preset) return;
    baud.value = String(preset.baud);
    dataBits.value = String(preset.data_bits);
    parity.value = String(preset.parity);
    stopBits.value = String(preset.stop_bits);
  });
  function collect() {
    return {
      device_id: base.device_id,
      name: name.value.trim() || str(base.name),
      port: str(base.port),
      baud: Number(baud.value),
      protocol: protocol.value,
      family: 'serial',
      data_bits: Number(dataBits.value),
      parity: parity.value,
      stop_bits: Number(stopBits.value),
      is_default: !!base.is_default,
      unit_hint: unit.value === '' ? null : unit.value,
    };
  }
  const actions = el('div', 'card-actions');
  const reading = el('span', 'probe-weight small');
  let lastRead = null; // the last test read's weight and stability
  function drawReading() {
    reading.textContent = lastRead ? formatWeight(lastRead.weight_g, lastRead.stable) : '';
  }
  const probe = button('scale.testRead', 'small', async function () {
    probe.disabled = true;
    let got = false;
    try {
      const r = (await scaleCall('cmd_scale_probe_read', { entry: collect() })) || {};
      got = hasWeight(r.weight_g);
      lastRead = got ? { weight_g: r.weight_g, stable: r.stable } : null;
    } catch (err) {
      lastRead = null;
      showToast(t('status.weightFail') + scaleErrorText(err), 'error');
    }
    drawReading();
    if (onRead) onRead(got);
    probe.disabled = false;
  });
  let saving = false;
  const save = button('scale.save', 'primary small', async function () {
    save.disabled = true;
    saving = true;
    try {
      await onSave(collect());
      form.remove();
    } catch (err) {
      saving = false;
      showToast(hubFailureText(err), 'error');
    }
    save.disabled = false;
  });
  form.keep = function () {
    // A form being saved closes; a redraw meanwhile does not open it again.
    if (saving) return null;
    return {
      values: [protocol.value, baud.value, dataBits.value, parity.value, stopBits.value, unit.value],
      name: nameTyped ? name.value : null,
      reading: lastRead,
      focus: document.activeElement === name ? [name.selectionStart, name.selectionEnd] : null,
    };
  };
  actions.appendChild(probe);
  actions.appendChild(reading);
  actions.appendChild(
    button('scale.cancel', 'small', function () {
      form.remove();
    }),
  );
  actions.appendChild(save);
  form.appendChild(actions);
  if (kept) {
    [protocol, baud, dataBits, parity, stopBits, unit].forEach(function (control, i) {
      if (hasOption(control, kept.values[i])) control.value = kept.values[i];
    });
    if (kept.name !== null) {
      name.value = kept.name;
      nameTyped = true;
    }
    lastRead = kept.reading;
    drawReading();
    if (kept.focus) {
      // Focused once the form is in the page.
      setTimeout(function () {
        name.focus();
        name.setSelectionRange(kept.focus[0], kept.focus[1]);
      }, 0);
    }
  }
  return form;
}

// Puts a form opened by a click under its row and brings it whole into view (its box and the
// page scroll as little as needed); one drawn again after a redraw stays where it was.
function showForm(row, kept, form) {
  row.appendChild(form);
  if (!kept) form.scrollIntoView({ block: 'nearest' });
}

function hasOption(select, value) {
  return Array.prototype.some.call(select.options, function (o) {
    return o.value === value;
  });
}

// ---------------------------------------------------------------------------
// Add-device scale pane

// The scale pane of the add-device dialog.
deviceKinds.scales = { counts: scaleCounts, open: openScalePane, redraw: redrawScalePane, close: closeScalePane };

export function wireScalePane() {
  byId('addScaleRescan').addEventListener('click', openScalePane);
}

function stopScaleWatch() {
  if (scales.watch) clearInterval(scales.watch);
  scales.watch = null;
}

// A closed dialog forgets its forms: the next opening starts afresh.
function closeScalePane() {
  stopScaleWatch();
  byId('addScaleList').textContent = '';
  scales.paneDots = new Map();
}

async function openScalePane() {
  stopScaleWatch();
  await reloadScales();
  if (devices.pane !== 'scales') return;
  drawScalePane();
  // Closes the dialog once a scale has been added, for up to 20 s.
  const baseline = scales.configured.length;
  const started = Date.now();
  scales.watch = setInterval(function () {
    if (devices.pane !== 'scales' || Date.now() - started >= 20000) return stopScaleWatch();
    if (scales.configured.length > baseline) closeAddDevice();
  }, 600);
}

function hasOneColon(id) {
  return str(id).split(':').length === 2;
}

const SCALE_MADE_NAMES = {
  serial_port: 'scale.madeName.serial_port',
  usb_serial_port: 'scale.madeName.usb_serial_port',
  usb_scale: 'scale.madeName.usb_scale',
};

// The parts of a row's detail its name does not say already: a name the hub made ("Serial scale
// (/dev/ttyS0)") names the kind and the port.
function unsaid(name, parts) {
  const lower = name.toLowerCase();
  return parts.filter(function (part) {
    return part !== '' && lower.indexOf(part.toLowerCase()) < 0;
  });
}

// An added scale's name as the page shows it: a name the page or the hub made up, in whichever
// language it was made, is said in the page's language; a name the user typed stays as typed.
function scaleName(s) {
  const name = str(s.name);
  const path = str(s.port);
  for (const key of Object.values(SCALE_MADE_NAMES)) {
    const made = HUB_LANGS.some(function (lang) {
      const text = HUB_I18N[lang][key];
      return typeof text === 'string' && fmt(text, { path: path }) === name;
    });
    if (made) return fmt(t(key), { path: path });
  }
  return name;
}

// A discovered scale's name: the device's own, or the one the hub made up, said in the page's language.
function discoveredScaleName(d) {
  const code = str(d.name_code);
  if (Object.prototype.hasOwnProperty.call(SCALE_MADE_NAMES, code))
    return fmt(t(SCALE_MADE_NAMES[code]), { path: str(d.address) });
  return str(d.name);
}

function newScaleEntry(d, family, protocol) {
  return {
    device_id: d.device_id,
    name: discoveredScaleName(d),
    port: str(d.address),
    baud: 9600,
    protocol: protocol,
    family: family,
    data_bits: 8,
    parity: 'none',
    stop_bits: 1,
    is_default: scales.configured.length === 0,
    unit_hint: null,
  };
}

async function registerScale(entry) {
  await hubCall('cmd_register_scale', { entry: entry });
  await reloadScales();
  if (devices.pane === 'scales') drawScalePane();
}

function redrawScalePane() {
  if (devices.pane === 'scales') drawScalePane();
}

function drawScalePane() {
  const list = byId('addScaleList');
  const kept = openForms(list);
  list.textContent = '';
  scales.paneDots = new Map();
  const configured = {};
  scales.configured.forEach(function (s) {
    configured[s.device_id] = true;
  });
  const fresh = scales.discovered.filter(function (d) {
    return !configured[d.device_id];
  });
  if (fresh.length === 0) list.appendChild(el('div', 'muted', t('addDevice.noScales')));
  fresh.forEach(function (d) {
    const row = el('div', 'scale-row');
    const line = el('div', 'dev-row');
    const dot = el('span', 'dot');
    const shown = { device_id: d.device_id, family: d.family === 'hid' ? 'hid' : 'serial' };
    scales.paneDots.set(d.device_id, { dot: dot, scale: shown });
    drawScaleDot(dot, shown);
    line.appendChild(dot);
    const name = discoveredScaleName(d);
    line.appendChild(el('span', 'dev-name', name));
    const serial = d.family !== 'hid';
    const detail = unsaid(name, [t(serial ? 'scale.familySerial' : 'scale.familyHid'), str(d.address)]);
    if (detail.length > 0) line.appendChild(el('span', 'dev-detail', detail.join(' · ')));
    function openForm(keptForm) {
      if (row.querySelector('.serial-form')) return;
      showForm(
        row,
        keptForm,
        serialForm(newScaleEntry(d, 'serial', 'generic_ascii'), registerScale, keptForm, function (got) {
          noteReading(d.device_id, got);
          drawScalePresence();
        }),
      );
    }
    const add = button('scale.add', 'primary small', async function () {
      if (serial) {
        openForm(null);
        return;
      }
      add.disabled = true;
      try {
        await registerScale(newScaleEntry(d, 'hid', 'hid'));
      } catch (err) {
        showToast(hubFailureText(err), 'error');
      }
      add.disabled = false;
    });
    line.appendChild(add);
    row.appendChild(line);
    // A port known by its path may move to another USB socket; a built-in serial port stays.
    if (serial && hasOneColon(d.device_id) && d.name_code !== 'serial_port')
      row.appendChild(el('div', 'muted small', t('scale.portDriftHint')));
    if (serial && kept[d.device_id]) openForm(kept[d.device_id]);
    list.appendChild(row);
  });
}
