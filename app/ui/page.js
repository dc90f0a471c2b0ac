// What every part of the page builds on: page-wide state, small helpers, the bridge to the
// program, toasts, dialogs and the confirm dialog, copying, views, polls and drawing helpers. It
// imports no card: cards and the boot module (app.js) import it, never the other way round.
import { HUB_I18N, hubLang, t } from './i18n.js';

// ---------------------------------------------------------------------------
// Page-wide state

export const pageState = {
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
  const used = {};
  const vals = values || {};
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

// Failures whose hub text is the system's report, not a sentence for a user: a print failure comes
// with its reply code, the address and the operating system's own English words. Every language,
// Chinese too, says the dictionary's text.
const SYSTEM_WORDED = {
  printer_offline: true,
  print_failed: true,
  doc_too_large: true,
  doc_printer_kind_mismatch: true,
  doc_invalid_pdf: true,
  doc_engine_missing: true,
  doc_print_failed: true,
  paper_too_small: true,
};

// A failure the hub reported, said in the page's language. A code the dictionary knows (sent beside
// the hub's sentence, or as the whole text) gives its text; the hub's own sentences are Chinese
// (they are its log's): the Chinese page shows them, another language gets the general sentence
// that the details are in the log. `detail` is the dictionary key of that sentence after a prefix
// ("…failed: ") or alone.
export function hubFailureText(err, detail) {
  const text = errorText(err).trim();
  const code = err && typeof err === 'object' && typeof err.code === 'string' ? err.code : '';
  const known = function (c) {
    return c !== '' && t('hubError.' + c) !== 'hubError.' + c;
  };
  if (known(code) && (hubLang !== 'zh' || text === '' || SYSTEM_WORDED[code])) return t('hubError.' + code);
  if (/^[A-Za-z][A-Za-z0-9]*(_[A-Za-z0-9]+)+$/.test(text) && known(text)) return t('hubError.' + text);
  // The page's own texts (a missing bridge, a time-out) are in its language already.
  if (text !== '' && Object.values(HUB_I18N[hubLang] || {}).indexOf(text) >= 0) return text;
  if (hubLang === 'zh' && text !== '') return text;
  return t(detail || 'sys.failedSeeLog');
}

// ---------------------------------------------------------------------------
// Calling the program

const BRIDGE_LOOK_MS = 100;
const BRIDGE_WAIT_MS = 5000;
let bridgeWait = null;

// The public invoke function first, then the internal message handler.
function findBridgeInvoke() {
  const pub = window.__HUB_BRIDGE__;
  if (pub && typeof pub.invoke === 'function') {
    return function (cmd, args) {
      return pub.invoke(cmd, args);
    };
  }
  const handlers = window.webkit && window.webkit.messageHandlers;
  const hub = handlers && handlers.hub;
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
      const started = Date.now();
      (function look() {
        const invoke = findBridgeInvoke();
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
  const text = errorText(err);
  if (text.charAt(0) !== '{') return text;
  let parsed = null;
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

// For reads whose failure the caller treats like an empty answer: resolves with the command's
// result, or null when the call fails.
export function hubCallOrNull(cmd, args) {
  return hubCall(cmd, args).catch(function () {
    return null;
  });
}

// Subscribes to a program event. Without an event facility nothing happens and
// the polls carry on; a throwing handler does not disturb the others.
export function hubListen(event, handler) {
  waitForBridge().then(
    function () {
      const pub = window.__HUB_BRIDGE__;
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
    function () {},
  );
}

// The PDF engine this build links, as the build wrote it into index.html.
export function pdfEngine() {
  const line = byId('relEngine');
  return {
    name: line.getAttribute('data-engine'),
    version: line.getAttribute('data-engine-version'),
    license: line.getAttribute('data-license'),
  };
}

// ---------------------------------------------------------------------------
// Toasts

const TOAST_MS = { success: 3500, info: 3500, error: 6000 };

// Closes every toast: a language change leaves none in the old language.
export function closeToasts() {
  byId('toasts').textContent = '';
}

// kind: 'success', 'error' or 'info'. Text only, line breaks kept by the style.
export function showToast(text, kind) {
  const k = Object.prototype.hasOwnProperty.call(TOAST_MS, kind) ? kind : 'info';
  const toast = document.createElement('div');
  toast.className = 'toast toast-' + k;
  toast.setAttribute('role', k === 'error' ? 'alert' : 'status');
  toast.textContent = String(text);
  const timer = setTimeout(remove, TOAST_MS[k]);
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

const dialogClosers = [];

export function registerDialog(id, close) {
  const dialog = byId(id);
  dialogClosers.push({ dialog: dialog, close: close });
  dialog.addEventListener('click', function (ev) {
    if (ev.target === dialog) close();
  });
}

// The keydown handler of the page: Escape closes the topmost open dialog.
export function closeTopDialog(ev) {
  if (ev.key !== 'Escape') return;
  // The confirm dialog sits above the others; then the last one in the page's order.
  const open = dialogClosers.filter(function (d) {
    return !d.dialog.hidden;
  });
  if (open.length === 0) return;
  const top =
    open.find(function (d) {
      return d.dialog.id === 'confirmDialog';
    }) || open[open.length - 1];
  ev.preventDefault();
  top.close();
}

// ---------------------------------------------------------------------------
// Confirm dialog

let answerPendingConfirm = null;

// Answers an unanswered question with "no" (Escape, a click on the backdrop).
export function dismissConfirm() {
  if (answerPendingConfirm) answerPendingConfirm(false);
}

// Resolves true for OK, false for Cancel or a click on the backdrop.
export function askConfirm(message) {
  // One dialog: a new question answers an unanswered one with "no".
  if (answerPendingConfirm) answerPendingConfirm(false);
  const dialog = byId('confirmDialog');
  const ok = byId('confirmOk');
  const cancel = byId('confirmCancel');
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
// Copy to clipboard

// Resolves true when the text reached the clipboard; the caller shows the toast.
export async function copyText(text) {
  const value = String(text);
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      await navigator.clipboard.writeText(value);
      return true;
    }
  } catch (e) {
    // fall back to the copy command below
  }
  const area = document.createElement('textarea');
  area.value = value;
  area.setAttribute('readonly', '');
  area.className = 'offscreen';
  document.body.appendChild(area);
  area.select();
  try {
    return document.execCommand('copy') === true;
  } catch (e) {
    return false;
  } finally {
    area.remove();
  }
}

// ---------------------------------------------------------------------------
// Views

const VIEW_IDS = { status: 'statusView', station: 'stationView', yield: 'yieldView' };

// The yield view is final: nothing replaces it once shown.
export function showView(name) {
  if (!VIEW_IDS[name] || (pageState.yielded && name !== 'yield')) return;
  Object.keys(VIEW_IDS).forEach(function (view) {
    byId(VIEW_IDS[view]).hidden = view !== name;
  });
  pageState.view = name;
}

// ---------------------------------------------------------------------------
// Polls

// Runs task every periodMs. Options: immediate (run once now), pauseWhenYielded,
// pauseWhenHidden, oneAtATime (skip a round while the previous run is in flight).
// A failing task is logged only: polls read optional data.
export function startPoll(task, periodMs, options) {
  const opts = options || {};
  let inFlight = 0;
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
  const timer = setInterval(tick, periodMs);
  if (opts.immediate) tick();
  return {
    stop: function () {
      clearInterval(timer);
    },
  };
}

// ---------------------------------------------------------------------------
// Small drawing helpers: every outside text goes in as text, never as markup.

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text != null) node.textContent = String(text);
  return node;
}

export function button(key, className, onClick) {
  const b = el('button', 'btn' + (className ? ' ' + className : ''), t(key));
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
  const d = new Date(ms);
  return pad2(d.getHours()) + ':' + pad2(d.getMinutes());
}

export function isLinuxPage() {
  return /Linux/.test(navigator.userAgent || '');
}

export function str(value) {
  return value == null ? '' : String(value);
}

// ---------------------------------------------------------------------------
// Calls up the import order

// A module imports only modules below it (a test checks that the imports close no circle), yet a
// few calls go the other way: cards ask for the status refresh of app.js, the station panels for
// the station frame's reload, the device section for the panes its kinds fill. The module owning
// such a function sets it here when it loads; the caller below calls it from here. Loading a module
// runs declarations and these assignments only, and nothing is called before boot() (the last
// statement of app.js), by when every module has loaded.
export const lateBound = {};

// The status refresh cycle of app.js.
export function refreshStatus() {
  return lateBound.refreshStatus();
}
