// The self-check card.
import {
  button,
  byId,
  copyText,
  el,
  fmt,
  hubCall,
  hubCallOrNull,
  hubFailureText,
  pdfEngine,
  showToast,
  str,
} from '../page.js';
import { lmLocalDateTime } from './camera.js';
import { formatNumber, formatSize, t } from '../i18n.js';

// ---------------------------------------------------------------------------
// Self-check card

const selfcheck = {
  report: null, // the last report drawn
  running: false,
  error: null, // the last rerun's failure, shown in the summary
};

const SELFCHECK_BASES = [
  'os_baseline',
  'ffmpeg',
  'pdfium',
  'python_sidecar',
  'camera',
  'printer',
  'scale',
  'clock',
  'storage',
  'cloud_link',
  'cloud_relay',
  'local_state',
  'process_privacy',
  'dimensioning_camera',
  'dimensioning_ready',
  'calibration',
];

const SELFCHECK_DETAIL_KEYS = {
  enum_unavailable: 'selfcheck.detail.enumUnavailable',
  'enum_unavailable:spooler_windows': 'selfcheck.detail.enumUnavailableSpooler',
  not_found: 'selfcheck.detail.notFound',
  port_missing: 'selfcheck.detail.portMissing',
  permission_denied: 'selfcheck.detail.permissionDenied',
  check_error: 'selfcheck.detail.checkError',
  unreachable: 'selfcheck.detail.unreachable',
  no_secret_commands: 'selfcheck.detail.noSecretCommands',
};

// What a fix gives to type or paste, the same in every language: each is shown whole on its own
// line, with a button that copies it.
const FIX_COMMANDS = {
  ffmpeg: { command: 'sudo apt install ffmpeg' },
  process_privacy: {
    line: 'proc /proc proc defaults,hidepid=2 0 0',
    command: 'sudo mount -o remount,hidepid=2 /proc',
  },
};

function commandLine(text) {
  const line = el('div', 'selfcheck-cmd');
  line.appendChild(el('code', '', text));
  line.appendChild(
    button('common.copy', 'small', async function () {
      const copied = await copyText(text);
      showToast(t(copied ? 'selfcheck.copied' : 'log.copyFail'), copied ? 'success' : 'error');
    }),
  );
  return line;
}

// A fix's text with its commands in their places.
function fixBlock(base) {
  const box = el('div', 'small selfcheck-fix');
  const commands = FIX_COMMANDS[base] || {};
  t('selfcheck.fix.' + base)
    .split(/(\{[A-Za-z]+\})/)
    .forEach(function (part) {
      const name = /^\{([A-Za-z]+)\}$/.exec(part);
      if (name && Object.prototype.hasOwnProperty.call(commands, name[1]))
        box.appendChild(commandLine(commands[name[1]]));
      else if (part.trim() !== '') box.appendChild(el('span', '', part.trim()));
    });
  return box;
}

function hasText(key) {
  return t(key) !== key;
}

// The item key up to its first ":" when that names a known check, else "generic".
function selfcheckBase(key) {
  const k = str(key);
  const colon = k.indexOf(':');
  const base = colon >= 0 ? k.slice(0, colon) : k;
  return SELFCHECK_BASES.indexOf(base) >= 0 ? base : 'generic';
}

function clockOffsetText(seconds) {
  return fmt(t('selfcheck.detail.clockOffset'), {
    s: formatNumber(Math.abs(seconds), { minimumFractionDigits: 1, maximumFractionDigits: 1 }),
  });
}

// Why the clock offset was not measured ("unmeasured" and its reason after a colon).
const CLOCK_UNMEASURED_KEYS = {
  'unmeasured:not_paired': 'selfcheck.detail.clockNotPaired',
  'unmeasured:unreachable': 'selfcheck.detail.clockUnreachable',
};

// An item that says nothing about the station: a station not paired yet, a clock never measured.
function selfcheckNeutral(item) {
  const d = str(item.detail);
  if (item.applicable === true) return null;
  if (selfcheckBase(item.key) === 'cloud_link' && d === 'not_configured') {
    return { result: t('selfcheck.result.notPaired'), line: t('selfcheck.detail.notPaired') };
  }
  if (selfcheckBase(item.key) === 'clock' && /^unmeasured(:|$)/.test(d)) {
    const key = Object.prototype.hasOwnProperty.call(CLOCK_UNMEASURED_KEYS, d)
      ? CLOCK_UNMEASURED_KEYS[d]
      : 'selfcheck.detail.clockUnmeasured';
    return { result: t('selfcheck.result.unknown'), line: t(key) };
  }
  return null;
}

// The ffmpeg check's detail is where the found ffmpeg came from; the reason says what that means.
const FFMPEG_DETAIL_KEYS = {
  none: 'selfcheck.detail.ffmpegNone',
  system: 'selfcheck.detail.ffmpegIncomplete',
  bundled: 'selfcheck.detail.ffmpegIncomplete',
  homebrew: 'selfcheck.detail.ffmpegIncomplete',
};

// `result`: the item's; the ffmpeg detail explains a failure only.
function selfcheckDetailText(base, detail, result) {
  const d = str(detail);
  if (base === 'ffmpeg') {
    return result === 'fail' && Object.prototype.hasOwnProperty.call(FFMPEG_DETAIL_KEYS, d)
      ? t(FFMPEG_DETAIL_KEYS[d])
      : '';
  }
  if (base === 'clock') {
    if (d === 'offset>300s') return t('selfcheck.detail.clockTooFar');
    if (d === 'unreachable') return t('selfcheck.detail.unreachable');
    const ms = /^offset=([+-]?\d+)ms$/.exec(d);
    if (ms) return clockOffsetText(Number(ms[1]) / 1000);
    // The stored form: whole seconds and "s".
    const secs = /^(-?\d+)s$/.exec(d);
    if (secs) return clockOffsetText(Number(secs[1]));
  }
  if (base === 'storage' && /^\d+$/.test(d))
    return fmt(t('selfcheck.detail.freeSpace'), { free: formatSize(Number(d)) });
  if (Object.prototype.hasOwnProperty.call(SELFCHECK_DETAIL_KEYS, d)) return t(SELFCHECK_DETAIL_KEYS[d]);
  // The OS label is the system's own name; any other code the page does not know is not shown.
  if (base === 'os_baseline') return d;
  return '';
}

function selfcheckItems(report) {
  return report && Array.isArray(report.items)
    ? report.items.filter(function (i) {
        return i && typeof i === 'object';
      })
    : [];
}

function selfcheckDotClass(item) {
  if (item.applicable !== true) return 'dot-off';
  if (item.result === 'pass') return 'dot-ok';
  if (item.result === 'fail') return 'dot-err';
  return 'dot-warn';
}

function selfcheckRow(item) {
  const base = selfcheckBase(item.key);
  const applicable = item.applicable === true;
  const row = el('div', 'selfcheck-row');
  const head = el('div', 'selfcheck-head');
  head.appendChild(el('span', 'dot ' + selfcheckDotClass(item)));
  const neutral = selfcheckNeutral(item);
  const resultKey = 'selfcheck.result.' + (applicable ? str(item.result) : 'na');
  const resultText = neutral ? neutral.result : hasText(resultKey) ? t(resultKey) : t('selfcheck.result.warn');
  head.appendChild(
    el(
      'span',
      'selfcheck-name',
      fmt(t('selfcheck.nameResult'), {
        name: fmt(t('selfcheck.name.' + base), { engine: pdfEngine().name }),
        result: resultText,
      }),
    ),
  );
  row.appendChild(head);
  const hasDetail = item.detail != null && item.detail !== '';
  let second = '';
  let fix = false;
  if (neutral) {
    second = neutral.line;
  } else if (!applicable) {
    if (hasText('selfcheck.na.' + base)) second = t('selfcheck.na.' + base);
  } else if (item.result === 'skipped_timeout') {
    second = t('selfcheck.detail.timeout');
  } else if (item.result === 'warn' || item.result === 'fail') {
    const reason = t('selfcheck.reason.' + base);
    const said = hasDetail ? selfcheckDetailText(base, item.detail, item.result) : '';
    second = said === '' ? reason : fmt(t('selfcheck.reasonDetail'), { reason: reason, detail: said });
    fix = true;
  } else if (item.result === 'pass' && hasDetail) {
    second = selfcheckDetailText(base, item.detail, item.result);
  }
  if (second) row.appendChild(el('div', 'muted small selfcheck-detail', second));
  if (fix) row.appendChild(fixBlock(base));
  return row;
}

export function drawSelfcheck() {
  const sum = byId('selfcheckSum');
  sum.textContent = '';
  const report = selfcheck.report;
  const items = selfcheckItems(report);
  if (selfcheck.running) {
    sum.textContent = t('selfcheck.running');
  } else if (selfcheck.error != null) {
    sum.textContent = selfcheck.error;
  } else if (!report) {
    sum.textContent = t('selfcheck.never');
  } else {
    const applicable = items.filter(function (i) {
      return i.applicable === true;
    });
    const passed = applicable.filter(function (i) {
      return i.result === 'pass';
    }).length;
    const toFix = applicable.length - passed;
    const failed = applicable.some(function (i) {
      return i.result === 'fail';
    });
    sum.appendChild(el('span', 'dot dot-ok selfcheck-ok-dot'));
    sum.appendChild(el('span', 'selfcheck-ok', fmt(t('selfcheck.okCount'), { n: formatNumber(passed) })));
    sum.appendChild(document.createTextNode(' · '));
    sum.appendChild(el('span', 'dot selfcheck-fix-dot ' + (failed ? 'dot-err' : toFix === 0 ? 'dot-ok' : 'dot-warn')));
    sum.appendChild(el('span', 'selfcheck-fixes', fmt(t('selfcheck.fixCount'), { n: formatNumber(toFix) })));
  }
  byId('selfcheckLastRun').textContent = report
    ? fmt(t('selfcheck.lastRun'), { time: lmLocalDateTime(report.ran_at) })
    : '';
  const list = byId('selfcheckItems');
  list.textContent = '';
  items.forEach(function (item) {
    list.appendChild(selfcheckRow(item));
  });
  byId('selfcheckRerun').disabled = selfcheck.running;
}

function isSelfcheckReport(value) {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

export async function runSelfcheck() {
  if (selfcheck.running) return;
  selfcheck.running = true;
  selfcheck.error = null;
  drawSelfcheck();
  try {
    const report = await hubCall('cmd_run_selfcheck');
    if (isSelfcheckReport(report)) selfcheck.report = report;
  } catch (err) {
    selfcheck.error = hubFailureText(err, 'selfcheck.runFail');
  }
  selfcheck.running = false;
  drawSelfcheck();
}

// After a normal start: draw the stored report, then run when there is none or it names another
// program version.
export async function startSelfcheckCard() {
  const stored = await hubCallOrNull('cmd_get_selfcheck_state'); // a failed read counts as no report
  if (!selfcheck.running) selfcheck.report = isSelfcheckReport(stored) ? stored : null;
  drawSelfcheck();
  const info = await hubCallOrNull('cmd_get_hub_info');
  const version = info && info.version != null ? String(info.version) : null;
  const report = selfcheck.report;
  if (!report || (version !== null && report.hub_version !== version)) await runSelfcheck();
}
