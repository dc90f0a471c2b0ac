// The connected brands and sites block: one row per binding, its browser slots and unbinding.
import { askConfirm, button, byId, el, fmt, hubCall, hubFailureText, lateBound, showToast, str } from '../page.js';
import { t, tCount } from '../i18n.js';

// ---------------------------------------------------------------------------
// Connected brands and sites

let unbindFollowUp = null;

export async function loadBindings() {
  try {
    const view = await hubCall('cmd_get_bindings_view');
    if (view && typeof view === 'object') drawBindings(view);
  } catch (e) {
    // optional data
  }
}

// Whole units, rounded down; a day or more gives the local date.
function relativeTime(ms, now) {
  const diff = Math.max(0, now - ms);
  if (diff < 60000) return t('connected.justNow');
  if (diff < 3600000) return fmt(t('connected.minAgo'), { n: Math.floor(diff / 60000) });
  if (diff < 86400000) return fmt(t('connected.hourAgo'), { n: Math.floor(diff / 3600000) });
  return new Date(ms).toLocaleDateString();
}

function isKnownTime(ms) {
  return typeof ms === 'number' && isFinite(ms);
}

// A 34-pixel square in the brand's colour with its letter; a data image replaces
// the letter and falls back to it when it cannot be drawn.
function brandBadge(accent, letter, shortName, icon) {
  const badge = el('span', 'badge');
  badge.title = str(shortName);
  function asLetter() {
    badge.textContent = letter ? String(letter) : '?';
    badge.style.backgroundColor = '';
    badge.style.backgroundColor = accent ? String(accent) : '#0f766e';
    if (!badge.style.backgroundColor) badge.style.backgroundColor = '#0f766e';
  }
  if (typeof icon === 'string' && icon.indexOf('data:image/') === 0) {
    const img = el('img', 'badge-icon');
    img.alt = '';
    img.width = 34;
    img.height = 34;
    img.addEventListener('error', function () {
      img.remove();
      asLetter();
    });
    img.src = icon;
    badge.style.backgroundColor = 'transparent';
    badge.appendChild(img);
  } else {
    asLetter();
  }
  return badge;
}

function drawBindings(view) {
  const list = byId('connectedList');
  list.textContent = '';
  const rows = Array.isArray(view.bindings) ? view.bindings : [];
  const online = rows.filter(function (b) {
    return b && b.state === 'online';
  }).length;
  byId('connectedSum').textContent = rows.length ? tCount('connected.summary', rows.length, { m: online }) : '';
  if (rows.length === 0 && view.legacyOnly) {
    const legacy = el('div', 'dev-row binding-row');
    legacy.appendChild(
      brandBadge(view.legacyBrandAccent, view.legacyBrandLetter, view.legacyBrandShortName, view.legacyBrandIcon),
    );
    legacy.appendChild(el('span', 'binding-text', t('connected.legacyRow')));
    list.appendChild(legacy);
    return;
  }
  if (rows.length === 0) {
    list.appendChild(el('div', 'muted', t('connected.empty')));
    return;
  }
  const now = Date.now();
  rows.forEach(function (b) {
    if (b && typeof b === 'object') list.appendChild(bindingRow(b, now));
  });
}

function bindingRow(b, now) {
  const wrap = el('div', 'binding');
  const row = el('div', 'dev-row binding-row');
  const short = str(b.brandShortName);
  row.appendChild(brandBadge(b.brandAccent, b.brandLetter, short, b.brandIcon));
  const mid = el('div', 'binding-text');
  mid.appendChild(el('div', 'dev-name', short));
  mid.appendChild(el('div', '', b.orgName ? String(b.orgName) : short));
  mid.appendChild(el('div', 'muted small', [str(b.warehouseName), str(b.openUrl)].filter(Boolean).join(' · ')));
  const state = str(b.state);
  let stateLine = t('connected.state.' + state);
  if (state === 'offline' && isKnownTime(b.lastSeenMs)) {
    stateLine += ' · ' + fmt(t('connected.lastSeen'), { time: relativeTime(b.lastSeenMs, now) });
  }
  if (state === 'cloud_missing' && b.cloudMissingNote) stateLine += ' · ' + t('connected.cloudMissingNote');
  mid.appendChild(el('div', 'small state-' + state.replace(/[^a-z_]/g, ''), stateLine));
  row.appendChild(mid);

  const org = b.orgName ? String(b.orgName) : short;
  const key = str(b.unbindKey);
  const open = button('connected.openSite', 'small', function () {
    hubCall('cmd_open_binding_site', { url: String(b.openUrl) }).catch(function (err) {
      showToast(hubFailureText(err), 'error');
    });
  });
  if (!b.openUrl) {
    open.disabled = true;
    open.title = t('connected.noSiteUrl');
  }
  row.appendChild(open);
  row.appendChild(
    button('connected.unbind', 'small', async function () {
      if (!(await askConfirm(fmt(t('connected.unbindConfirm'), { org: org })))) return;
      try {
        await hubCall('cmd_unbind_binding', { unbindKey: key });
        showToast(t('connected.unbindDone'), 'success');
        loadBindings();
        clearTimeout(unbindFollowUp);
        unbindFollowUp = setTimeout(function () {
          loadBindings();
          lateBound.loadIdentity();
        }, 4000);
      } catch (err) {
        showToast(hubFailureText(err), 'error');
      }
    }),
  );
  if (state === 'revoking' || state === 'cloud_missing') {
    row.appendChild(
      button('connected.forceRemove', 'small danger', async function () {
        if (!(await askConfirm(t('connected.forceRemoveConfirm')))) return;
        try {
          await hubCall('cmd_force_remove_binding', { unbindKey: key });
          showToast(t('connected.forceRemoved'), 'success');
          loadBindings();
        } catch (err) {
          showToast(hubFailureText(err), 'error');
        }
      }),
    );
  }
  wrap.appendChild(row);
  const slots = Array.isArray(b.browserSlots) ? b.browserSlots : [];
  if (slots.length) wrap.appendChild(slotList(key, slots, now));
  return wrap;
}

function slotList(unbindKey, slots, now) {
  const box = el('div', 'slot-list small');
  box.appendChild(el('div', 'group-title', t('connected.slotsTitle')));
  slots.forEach(function (slot) {
    if (!slot || typeof slot !== 'object') return;
    const label = slot.label ? String(slot.label) : t('connected.slotLabelFallback');
    const line = el('div', 'dev-row slot-row');
    line.appendChild(el('span', 'dev-name', label));
    const parts = [];
    if (isKnownTime(slot.issuedAtMs))
      parts.push(fmt(t('connected.slotIssued'), { time: relativeTime(slot.issuedAtMs, now) }));
    parts.push(
      isKnownTime(slot.lastUsedMs)
        ? fmt(t('connected.slotLastUsed'), { time: relativeTime(slot.lastUsedMs, now) })
        : t('connected.slotNeverUsed'),
    );
    line.appendChild(el('span', 'dev-detail', parts.join(' · ')));
    line.appendChild(
      button('connected.slotRevoke', 'small', async function () {
        if (!(await askConfirm(fmt(t('connected.slotRevokeConfirm'), { label: label })))) return;
        try {
          await hubCall('cmd_revoke_browser_slot', { unbindKey: unbindKey, slotId: slot.slotId });
          showToast(t('connected.slotRevoked'), 'success');
          loadBindings();
        } catch (err) {
          showToast(hubFailureText(err), 'error');
        }
      }),
    );
    box.appendChild(line);
  });
  box.appendChild(el('div', 'muted', t('connected.slotsPrecision')));
  return box;
}
