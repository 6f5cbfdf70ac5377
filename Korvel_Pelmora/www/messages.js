// The page's words and the drawing of what shows around the view: the message, the
// helper's line and what waits for the device service. Every text comes from the
// string table (strings-*.js). A message (made and ended by the store's transitions,
// store.js) belongs to the application (store.app.message) or to one base (its
// record's message) and ends with what it is about:
//
//   {kind: 'success' | 'error' | 'notice', text, detail, n, ...}
//   an application message may also have
//     about      the base a notice is about: it goes when that base is back
//     serviceRestarted  about a helper or device service that stopped: it goes with the next list
//     ends       'appCheck', 'firmwareCheck', 'configCheck': a check that runs, it goes
//                with the check's end; 'error.loadDevices': a list that could not be
//                read, it goes with the next list read
//     updateRestart  a base restarting to end its update: it goes when the update ends
//   a base's message has
//     ends       'back': it goes when the base answers or is plugged in again;
//                'update': the end of an update, it goes when the next one starts;
//                'save': what a save of its settings said, it goes when the next save starts;
//                null: it stays until replaced or, a success, until the view is left
//
// The application's message shows at the top on every view; a base's shows on that
// base's card, and at the top only while that base is shown. Of the two that may
// show at the top, the newer one does.
'use strict';

(function (K) {
  const store = K.store;
  const tables = window.korvelStringTables || {};
  const wanted = new URLSearchParams(window.location.search).get('lang');
  const strings = Object.assign({}, tables.en || {}, (wanted && tables[wanted]) || {});
  const schema = window.korvelSettingsSchema || { groups: [], languages: {} };
  K.schema = schema;

  function has(key) { return Object.prototype.hasOwnProperty.call(strings, key); }
  function t(key) {
    let text = has(key) ? strings[key] : key;
    for (let i = 1; i < arguments.length; i++) text = text.split('{' + (i - 1) + '}').join(String(arguments[i]));
    return text;
  }
  K.t = t;
  K.has = has;

  // "VoicePrompts" -> "Voice prompts"; "Level_3" -> the table's "option.Level_{0}".
  K.optionLabel = function (text) {
    if (has('option.' + text)) return t('option.' + text);
    const numbered = /^(.*)_(\d+)$/.exec(text);
    if (numbered && has('option.' + numbered[1] + '_{0}')) return t('option.' + numbered[1] + '_{0}', numbered[2]);
    const words = text.replace(/_/g, ' ').replace(/([a-z])([A-Z])/g, '$1 $2').toLowerCase();
    return words.charAt(0).toUpperCase() + words.slice(1);
  };
  K.languageName = function (code) {
    return schema.languages[String(code)] || t('setting.languageCode', code);
  };

  // Words a person can act on for an error payload, from the string table's one list
  // keyed by the payload's apiErrorType ("error.TYPE"). The default payload
  // (ERROR_UNKNOWN) tells nothing of the cause, so the request it answered may have
  // words of its own for it ("error.REQUEST.TYPE", REQUEST the `what` of `failed`
  // without its "error."). The type, the payload's message and its parameters are
  // detail only: they are written for developers.
  //
  // Where the type alone does not tell the cause (a firmware file's check fails alike
  // for a damaged file, a file deleted since it was chosen, and no room to copy it), the
  // error's own words may: CAUSES finds it there ("error.cause.NAME"). The error's own
  // words show in the detail below a sentence of ours, as they are.
  const CAUSES = [
    { name: 'fileGone', test: /missing firmware file|no such file or directory|does not exist|was (re)?moved|was deleted/i },
    { name: 'noRoom', test: /no space left|not enough (free )?space|no room|disk (is )?full|ENOSPC/i },
  ];
  const CAUSE_TYPES = ['ERROR_UNKNOWN', 'ERROR_FWU_VERIFICATION_FAIL', 'ERROR_FWU_PATH_ADD', 'ERROR_FWU_START', 'ERROR_FWU_STATUS'];
  function causeWords(type, said) {
    if (CAUSE_TYPES.indexOf(type) < 0) return null;
    const cause = CAUSES.find(function (c) { return c.test.test(said); });
    if (!cause) return null;
    // A folder the words name (where there is no room).
    const folder = /(\/[^\s'"“”:;,()]+)/.exec(said);
    const where = cause.name === 'noRoom' && folder ? t('error.cause.in', folder[1]) : '';
    return { words: t('error.cause.' + cause.name, where), key: 'error.cause.' + cause.name };
  }
  K.errorWords = function (answer, what) {
    const type = typeof answer.apiErrorType === 'string' && answer.apiErrorType ? answer.apiErrorType : 'ERROR_UNKNOWN';
    const message = typeof answer.apiErrorMessage === 'string' ? answer.apiErrorMessage : '';
    const params = Array.isArray(answer.messageParams) ? answer.messageParams.filter(function (p) { return typeof p === 'string' && p && message.indexOf(p) < 0; }) : [];
    const said = [message].concat(params).filter(Boolean).join(' – ');
    // The default type alone tells a person nothing: no detail then.
    const detail = said ? type + ' – ' + t('error.saidAs') + '\n' + said : type === 'ERROR_UNKNOWN' ? '' : type;
    const cause = causeWords(type, said);
    if (cause) return { words: cause.words, detail: detail, key: cause.key };
    const context = what ? 'error.' + String(what).replace(/^error\./, '') + '.' + type : null;
    const key = context && has(context) ? context : has('error.' + type) ? 'error.' + type : 'error.ERROR_UNKNOWN';
    return { words: t(key), detail: detail, key: key };
  };

  // A base as the page names it everywhere: its model and serial number, or as many
  // of the serial number's last characters (four at least) as tell it apart from the
  // other bases of its model that the page lists now (a base long gone need not be
  // told apart). Its record is the one the page read; before that, what the
  // service's short list says of it, or how a busy answer named it.
  function recordOf(key) {
    const d = K.findDevice(key);
    if (d) return { model: d.modelNameFP, serial: d.deviceId && d.deviceId.serialNumber };
    const lite = store.app.lite.find(function (x) { return K.keyOf(x) === key; });
    if (lite) return { model: lite.modelName, serial: lite.deviceId && lite.deviceId.serialNumber };
    const b = store.bases[key];
    return b && b.named;
  }
  // `unread`: the string table's key for a base not read yet ("base.unread" if none).
  K.baseName = function (key, unread) {
    const r = recordOf(key);
    if (!r || !r.serial) return t(unread || 'base.unread');
    if (!r.model) return r.serial;
    const others = K.shownKeys().filter(function (k) { return k !== key; }).map(recordOf)
      .filter(function (o) { return o && o.model === r.model && o.serial; }).map(function (o) { return o.serial; });
    if (!others.length) return t('base.name', r.model, r.serial);
    for (let n = 4; n < r.serial.length; n++) {
      const end = r.serial.slice(-n);
      if (!others.some(function (o) { return o.slice(-n) === end; })) return t('base.name', r.model, t('base.serialEnd', end));
    }
    return t('base.name', r.model, r.serial);
  };

  // A message's text. One that names a base is made again each time it shows, so that
  // the name stays apart from the names of bases that came since.
  K.messageText = function (m) { return m.make ? m.make() : m.text; };
  function textOf(text) { return typeof text === 'function' ? { text: text(), make: text } : { text: text, make: null }; }
  K.textOf = textOf;

  // ---- failures ----------------------------------------------------------------------------------

  // The failures that come from the application's side (its helper, the device
  // service), not from the base asked.
  K.applicationFailure = function (answer) {
    return /^ERROR_(HELPER|SERVICE)_/.test(answer.apiErrorType || '');
  };
  // A base that took a request and gave no answer in time.
  K.notAnswering = function (answer) {
    return K.isError(answer) && answer.apiErrorType === 'ERROR_DEVICE_NOT_RESPONDING';
  };

  // ---- around the view: the message, the helper, the device service -------------------------------

  // The message at the top: the application's, or the shown base's when that one is newer.
  function messageDrawing() {
    const key = K.shownBase();
    // The Firmware view says how the base's update ended beside its progress: not
    // again at the top.
    const inFirmwareView = K.route().page === 'firmware-update';
    const ownMessage = key ? K.baseMessageOf(key) : null;
    // Nor, there, what was said of the base before the view showed it (switched to
    // another base, its old failures are no news about it).
    const stale = inFirmwareView && ownMessage && (ownMessage.ends === 'update' || ownMessage.n <= store.app.firmwareShownFrom);
    const own = ownMessage && !stale ? ownMessage : null;
    const app = store.app.message;
    const m = own && (!app || own.n > app.n) ? own : app;
    if (!m) return null;
    return K.h('div', { class: m.kind }, K.messageText(m),
      m.detail ? K.h('span', { class: 'detail', text: t('error.detail', m.detail) }) : null);
  }

  // Whether the helper runs, on every view: without it no base can be reached, and
  // the line offers to start it.
  K.helperLine = {
    starting: function () { return [t('helper.startingWait')]; },
    stopped: function () {
      return [t('helper.notRunning'), ' ', K.button('start-helper', t('helper.start'), K.startHelper)];
    },
  };
  function helperDrawing() {
    const line = K.helperLine[store.app.helper];
    return line ? K.h('div', { class: 'helper-' + store.app.helper }, line()) : null;
  }

  // What waits for the device service, once it has waited longer than a moment: for
  // each part that keeps requests waiting ("wait.by.WHO", store.js), how long and what.
  function waitingWords(w) {
    return w.key ? t('wait.' + w.what, K.baseName(w.key)) : t('wait.' + w.what);
  }
  function serviceDrawing() {
    const parts = K.serviceWait(Date.now());
    if (!parts.length) return null;
    return K.h('div', {}, parts.map(function (p) {
      const what = p.waiting.map(waitingWords).join(t('wait.and'));
      return p.key ? t('wait.by.' + p.who, p.seconds, what, K.baseName(p.key)) : t('wait.by.' + p.who, p.seconds, what);
    }).join(' '));
  }

  // Draws each part into its element; a part with nothing to show is hidden.
  function drawPart(id, drawn) {
    const el = document.getElementById(id);
    el.hidden = !drawn;
    el.className = drawn ? drawn.className : '';
    K.layOver(el, drawn ? K.h('div', { class: 'content' }, Array.from(drawn.childNodes)) : null);
  }
  K.drawAround = function () {
    drawPart('message', messageDrawing());
    drawPart('helper', helperDrawing());
    drawPart('service-wait', serviceDrawing());
    // Refresh says that it works while what it asked for is read.
    const refresh = document.getElementById('nav-refresh');
    const shown = K.shownBase();
    const reading = K.waitsFor('list') || (!!shown && (K.waitsFor('device', shown) || K.waitsFor('settings', shown)));
    refresh.textContent = t(reading ? 'nav.refreshing' : 'nav.refresh');
    if (reading) refresh.setAttribute('aria-busy', 'true'); else refresh.removeAttribute('aria-busy');
  };
})(window.korvelPage = window.korvelPage || {});
