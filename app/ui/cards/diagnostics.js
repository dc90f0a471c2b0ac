// Support's requests for a diagnostic bundle, shown as cards in the banner area.
import { button, byId, el, fmt, hubCall, hubFailureText, showToast, str } from '../page.js';
import { formatNumber, t, tCount } from '../i18n.js';

// ---------------------------------------------------------------------------
// Diagnostic bundle requests: nothing is uploaded unless the approve button is pressed.

export const DIAG_POLL_MS = 15000;

const diagRequests = {
  list: [],
  busy: {}, // request id -> true while its answer runs
};

export async function pollDiagRequests() {
  const list = await hubCall('cmd_get_diag_bundle_pending');
  diagRequests.list = Array.isArray(list)
    ? list.filter(function (r) {
        return r && typeof r === 'object';
      })
    : [];
  drawDiagRequests();
}

export function drawDiagRequests() {
  const box = byId('diagRequests');
  box.textContent = '';
  diagRequests.list.forEach(function (request) {
    box.appendChild(diagRequestCard(request));
  });
  box.hidden = diagRequests.list.length === 0;
}

function diagRequestCard(request) {
  const id = str(request.id);
  const card = el('section', 'card diag-card');
  card.setAttribute('data-request', id);
  card.appendChild(el('h2', 'card-title', t('diag.title')));
  const hours = request.hours == null || request.hours === '' ? 24 : request.hours;
  const desc =
    typeof hours === 'number' && Number.isFinite(hours)
      ? tCount('diag.desc', hours, { hours: formatNumber(hours) })
      : fmt(t('diag.desc'), { hours: str(hours) });
  card.appendChild(el('p', 'diag-desc', desc));
  if (request.note != null && request.note !== '')
    card.appendChild(el('p', 'small diag-note', t('diag.notePrefix') + str(request.note)));
  const actions = el('div', 'card-actions');
  const decline = button('diag.decline', 'diag-decline', function () {
    respondDiagRequest(id, false);
  });
  const approve = button('diag.approve', 'primary diag-approve', function () {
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
    showToast(t('diag.fail') + hubFailureText(err, 'sys.detailsInLog'), 'error');
  }
  delete diagRequests.busy[id];
  drawDiagRequests();
  try {
    await pollDiagRequests();
  } catch (e) {
    // the next poll tries again
  }
}
