// The log dialog.
import { byId, copyText, el, hubCall, hubFailureText, pad2, showToast, str } from '../page.js';
import { formatNumber, t, tCount } from '../i18n.js';

// ---------------------------------------------------------------------------
// Log dialog

const LOG_TAIL_LINES = 200;

const logView = {
  lines: [], // the lines last loaded, unfiltered
  error: null, // the last load's failure
  path: null, // the log file's path, when it was read
};

// Information, warning or error, by the line's first 40 characters.
function logLevel(line) {
  const head = String(line).slice(0, 40).toUpperCase();
  if (head.indexOf('ERROR') >= 0) return 'error';
  if (head.indexOf('WARN') >= 0) return 'warning';
  return 'info';
}

function logNeedle() {
  const word = byId('logSearch').value.trim();
  return word ? new RegExp(word.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'), 'gi') : null;
}

// The line as text nodes with every hit in a <mark>.
function appendMarkedLine(area, line, needle) {
  if (!needle) {
    area.appendChild(document.createTextNode(line));
    return;
  }
  let at = 0;
  needle.lastIndex = 0;
  let hit;
  while ((hit = needle.exec(line)) !== null) {
    if (hit.index > at) area.appendChild(document.createTextNode(line.slice(at, hit.index)));
    area.appendChild(el('mark', null, hit[0]));
    at = hit.index + hit[0].length;
  }
  if (at < line.length) area.appendChild(document.createTextNode(line.slice(at)));
}

export function drawLog() {
  byId('logPath').textContent = logView.path != null ? t('log.pathPrefix') + logView.path : '';
  const area = byId('logArea');
  area.textContent = '';
  const lines = logView.lines;
  const level = byId('logLevel').value;
  const needle = logNeedle();
  const hits = lines.filter(function (line) {
    if (level !== 'all' && logLevel(line) !== level) return false;
    if (!needle) return true;
    needle.lastIndex = 0;
    return needle.test(line);
  });
  byId('logCount').textContent = tCount('log.matchCount', hits.length, {
    hit: formatNumber(hits.length),
    total: formatNumber(lines.length),
  });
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
  const text = str(value);
  return text ? text.replace(/\r?\n$/, '').split(/\r?\n/) : [];
}

export async function loadLog() {
  const loads = await Promise.allSettled([
    hubCall('cmd_get_log_tail', { lines: LOG_TAIL_LINES }),
    hubCall('cmd_get_log_path'),
  ]);
  if (loads[0].status === 'fulfilled') {
    logView.lines = logLines(loads[0].value);
    logView.error = null;
  } else {
    logView.lines = [];
    logView.error = hubFailureText(loads[0].reason);
  }
  logView.path = loads[1].status === 'fulfilled' ? str(loads[1].value) : null;
  drawLog();
}

export function openLogDialog() {
  byId('logDialog').hidden = false;
  return loadLog();
}

export function closeLogDialog() {
  byId('logDialog').hidden = true;
}

async function copyLogText(text) {
  const copied = await copyText(text);
  showToast(t(copied ? 'log.copied' : 'log.copyFail'), copied ? 'success' : 'error');
}

export function copyLog() {
  return copyLogText(logView.lines.join('\n'));
}

function logFileName(now) {
  return (
    'corvane-log-' +
    now.getFullYear() +
    pad2(now.getMonth() + 1) +
    pad2(now.getDate()) +
    '-' +
    pad2(now.getHours()) +
    pad2(now.getMinutes()) +
    pad2(now.getSeconds()) +
    '.log'
  );
}

// Saves the text through a download of a blob the page made; the window saves only those.
function saveTextFile(name, text) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
  const link = document.createElement('a');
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

export async function downloadLog() {
  let text;
  try {
    text = str(await hubCall('cmd_get_full_log_text'));
  } catch (err) {
    showToast(t('log.readFail') + hubFailureText(err, 'sys.detailsInLog'), 'error');
    return;
  }
  try {
    saveTextFile(logFileName(new Date()), text);
    showToast(t('log.downloaded'), 'success');
  } catch (e) {
    await copyLogText(text);
  }
}
