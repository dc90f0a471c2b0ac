// The page's texts, the language choice and the lookup. The texts are data, one file per language
// under i18n/ (key -> text); Chinese is the authoring language.
import zh from './i18n/zh.json' with { type: 'json' };
import en from './i18n/en.json' with { type: 'json' };
import es from './i18n/es.json' with { type: 'json' };
import pt from './i18n/pt.json' with { type: 'json' };
import fr from './i18n/fr.json' with { type: 'json' };
import ja from './i18n/ja.json' with { type: 'json' };

export const HUB_LANGS = ['zh', 'en', 'es', 'pt', 'fr', 'ja'];

export const HUB_LANG_NAMES = {
  zh: '中文',
  en: 'English',
  es: 'Español',
  pt: 'Português',
  fr: 'Français',
  ja: '日本語',
};

export const HUB_I18N = { zh: zh, en: en, es: es, pt: pt, fr: fr, ja: ja };

// The current language; English until the choice below is made.
export let hubLang = 'en';

export function hubLangFromOs(osLang) {
  const base = String(osLang == null ? '' : osLang)
    .toLowerCase()
    .split('-')[0];
  return HUB_LANGS.indexOf(base) >= 0 ? base : 'en';
}

// Current language, then English, then Chinese, then the key itself: callers
// compare the result with the key to tell that a text does not exist.
export function t(key) {
  const chain = [hubLang, 'en', 'zh'];
  for (let i = 0; i < chain.length; i++) {
    const table = HUB_I18N[chain[i]];
    if (table && Object.prototype.hasOwnProperty.call(table, key)) return table[key];
  }
  return key;
}

// Numbers in the page's language (its decimal sign and grouping).
export function formatNumber(n, options) {
  return new Intl.NumberFormat(hubLang, options).format(n);
}

const SIZE_UNITS = [
  [1073741824, 'gigabyte', 2],
  [1048576, 'megabyte', 1],
  [1024, 'kilobyte', 1],
];

// A size in bytes with its unit, in the page's language ("48.16 GB", "48,16 Go").
export function formatSize(bytes) {
  for (let i = 0; i < SIZE_UNITS.length; i++) {
    const unit = SIZE_UNITS[i];
    if (bytes >= unit[0]) {
      return formatNumber(bytes / unit[0], {
        style: 'unit',
        unit: unit[1],
        unitDisplay: 'short',
        minimumFractionDigits: unit[2],
        maximumFractionDigits: unit[2],
      });
    }
  }
  // The byte's short name is the dictionary's: the browsers' own differ ("byte", "B", "o").
  return t('size.bytes').replace('{n}', formatNumber(Math.floor(bytes)));
}

// The text of `key` for the count n: `key` + "One" (or "Two", "Few", "Many") when the language's
// plural rules pick that form and the dictionary has it, else `key`; {n} is the count in the page's
// language unless `values` gives it.
export function tCount(key, n, values) {
  const form = new Intl.PluralRules(hubLang).select(n);
  const formKey = key + form.charAt(0).toUpperCase() + form.slice(1);
  const text = form !== 'other' && t(formKey) !== formKey ? t(formKey) : t(key);
  const vals = Object.assign({ n: formatNumber(n) }, values || {});
  return String(text).replace(/\{([A-Za-z]+)\}/g, function (whole, name) {
    return Object.prototype.hasOwnProperty.call(vals, name) ? String(vals[name]) : whole;
  });
}

export function setHubLang(lang) {
  if (HUB_LANGS.indexOf(lang) < 0) return;
  hubLang = lang;
  try {
    window.localStorage.setItem('quillory-hub-lang', lang);
  } catch (e) {
    // Storage may be unavailable; the choice still holds for this page.
  }
  applyI18n();
}

export function applyI18n() {
  const marks = [
    [
      'data-i18n',
      function (el, text) {
        el.textContent = text;
      },
    ],
    [
      'data-i18n-ph',
      function (el, text) {
        el.setAttribute('placeholder', text);
      },
    ],
    [
      'data-i18n-title',
      function (el, text) {
        el.setAttribute('title', text);
      },
    ],
  ];
  marks.forEach(function (mark) {
    document.querySelectorAll('[' + mark[0] + ']').forEach(function (el) {
      mark[1](el, t(el.getAttribute(mark[0])));
    });
  });
  document.documentElement.setAttribute('lang', hubLang);
  const selector = document.getElementById('langSelect');
  if (selector) selector.value = hubLang;
}

hubLang = (function chooseLanguage() {
  let stored = null;
  try {
    stored = window.localStorage.getItem('quillory-hub-lang');
  } catch (e) {
    // no stored choice then
  }
  if (HUB_LANGS.indexOf(stored) >= 0) return stored;
  try {
    return hubLangFromOs(navigator.language);
  } catch (e) {
    return 'en';
  }
})();
