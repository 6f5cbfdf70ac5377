// The messages and their words. Every text comes from the string table
// (strings-*.js). A message belongs to the application (store.app.message) or to one
// base (its record's message) and ends with what it is about:
//
//   {kind: 'success' | 'error' | 'notice', text, detail, n, ...}
//   an application message may also have
//     about      the base a notice is about: it goes when that base is back
//     serviceRestarted  about a helper or device service that stopped: it goes with the next list
//     helper     offers to start the helper
//     updateRestart  a base restarting to end its update: it goes when the update ends
//   a base's message has
//     ends       'back': it goes when the base answers or is plugged in again;
//                'update': the end of an update, it goes when the next one starts;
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
  K.errorWords = function (answer, what) {
    const type = typeof answer.apiErrorType === 'string' && answer.apiErrorType ? answer.apiErrorType : 'ERROR_UNKNOWN';
    const message = typeof answer.apiErrorMessage === 'string' ? answer.apiErrorMessage : '';
    const params = Array.isArray(answer.messageParams) ? answer.messageParams.filter(function (p) { return typeof p === 'string' && p && message.indexOf(p) < 0; }) : [];
    // The default type alone tells a person nothing: no detail then.
    const parts = [type, message].concat(params).filter(Boolean);
    const detail = parts.length === 1 && type === 'ERROR_UNKNOWN' ? '' : parts.join(' – ');
    const context = what ? 'error.' + String(what).replace(/^error\./, '') + '.' + type : null;
    const key = context && has(context) ? context : has('error.' + type) ? 'error.' + type : 'error.ERROR_UNKNOWN';
    return { words: t(key), detail: detail, key: key };
  };

  // A base as messages and dialogs name it: its model and serial number, or as many
  // of the serial number's last characters (four at least) as tell it apart from the
  // other bases of its model.
  K.baseName = function (key) {
    const d = K.findDevice(key);
    const serial = (d && d.deviceId && d.deviceId.serialNumber) || key;
    const model = d && d.modelNameFP;
    if (!model) return serial;
    // The other bases the page knows of: those listed, and those gone that a message
    // may still name.
    const known = store.list.concat(Object.keys(store.bases).filter(function (k) { return !K.listed(k) && store.bases[k].device; })
      .map(function (k) { return store.bases[k].device; }));
    const others = known.filter(function (x) { return K.keyOf(x) !== key && x.modelNameFP === model; })
      .map(function (x) { return (x.deviceId && x.deviceId.serialNumber) || K.keyOf(x); });
    if (!others.length) return t('base.name', model, serial);
    for (let n = 4; n < serial.length; n++) {
      const end = serial.slice(-n);
      if (!others.some(function (o) { return o.slice(-n) === end; })) return t('base.name', model, t('base.serialEnd', end));
    }
    return t('base.name', model, serial);
  };

  // A message's text. One that names a base is made again each time it shows, so that
  // the name stays apart from the names of bases that came since.
  K.messageText = function (m) { return m.make ? m.make() : m.text; };
  function textOf(text) { return typeof text === 'function' ? { text: text(), make: text } : { text: text, make: null }; }
  K.textOf = textOf;

  // ---- the application's messages -----------------------------------------------------------

  K.showMessage = function (kind, text, detail, more) {
    store.app.message = Object.assign(textOf(text), { kind: kind, detail: detail, n: ++store.requests.messages }, more || {});
    K.drawMessage();
  };
  K.success = function (text) { K.showMessage('success', text); };
  // Advice (what to enter first, what is not set up): no fault, logged as what it is.
  K.notice = function (text) {
    K.writeLog('info', textOf(text).text);
    K.showMessage('notice', text);
  };
  K.problem = function (text, detail) {
    K.writeLog('error', textOf(text).text + (detail ? ' (' + detail + ')' : ''));
    K.showMessage('error', text, detail);
  };
  K.clearMessage = function () {
    store.app.message = null;
    K.drawMessage();
  };

  // ---- a base's messages ------------------------------------------------------------------------

  K.baseMessage = function (key, kind, text, detail, ends) {
    const made = textOf(text);
    if (kind === 'error') K.writeLog('error', made.text + (detail ? ' (' + detail + ')' : ''));
    K.base(key).message = Object.assign(made, { kind: kind, detail: detail, ends: ends || null, n: ++store.requests.messages,
      sentAt: store.requests.sent });
    K.drawMessage();
  };
  K.baseSuccess = function (key, text) { K.baseMessage(key, 'success', text); };
  K.baseProblem = function (key, text, detail) { K.baseMessage(key, 'error', text, detail); };
  K.baseMessageOf = function (key) { const b = store.bases[key]; return b ? b.message : null; };
  K.endBaseMessage = function (key, ends) {
    const b = store.bases[key];
    if (b && b.message && (!ends || b.message.ends === ends)) b.message = null;
  };

  // Leaving a view: the application's message goes, and so do the bases' successes;
  // a base's failure stays with that base.
  K.clearMessagesOnLeaving = function () {
    for (const key of Object.keys(store.bases)) {
      const b = store.bases[key];
      if (b.message && b.message.kind !== 'error') b.message = null;
    }
    K.clearMessage();
  };

  // A base that is back takes away its notices of being gone or not answering.
  K.messagesOnBack = function (key) {
    const m = store.app.message;
    if (m && m.about === key) store.app.message = null;
    K.endBaseMessage(key, 'back');
    K.drawMessage();
  };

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

  // Shows a failed request; answers true when `answer` is a failure.
  K.failed = function (what, answer) {
    if (!K.isError(answer)) return false;
    const e = K.errorWords(answer, what);
    K.problem(t('common.failed', t(what), e.words), e.detail);
    // A helper or device service that stopped is started again: its notice goes once
    // the bases are read again.
    if (K.applicationFailure(answer)) store.app.message.serviceRestarted = true;
    if (answer.apiErrorType === 'ERROR_HELPER_NOT_RUNNING') K.helperStopped();
    return true;
  };

  // `failed` for a request about one base: the failure is that base's. A base that was
  // unplugged, or that the list no longer has, is not found: its disconnect notice
  // stays, rather than a failed read of it.
  K.failedFor = function (key, what, answer) {
    if (!K.isError(answer)) return false;
    if (answer.apiErrorType === 'ERROR_DEVICE_NOT_FOUND' && K.isGone(key)) return true;
    if (K.applicationFailure(answer) || answer.apiErrorType === 'ERROR_HELPER_NOT_RUNNING') return K.failed(what, answer);
    if (K.notAnswering(answer)) {
      K.baseSilent(key);
      // The service's own text of it is written for developers: its kind is the detail.
      K.baseMessage(key, 'error', function () { return t('device.notAnswering', K.baseName(key)); }, answer.apiErrorType, 'back');
      K.render();
      return true;
    }
    const e = K.errorWords(answer, what);
    // A read that failed says so until the base is back or the same read works.
    const ends = answer.apiErrorType === 'ERROR_DEVICE_NOT_FOUND' ? 'back' : READS.indexOf(what) >= 0 ? what : null;
    K.baseMessage(key, 'error', t('common.failed', t(what), e.words), e.detail, ends);
    return true;
  };
  const READS = ['error.loadDevice', 'error.loadSettings'];

  // A base that answered again: its notice of not answering goes, and so does the
  // "Not answering" of its badge. `sent` is the number of requests sent before the one
  // answered.
  // A base answered a request sent at `sent`: a message that waits for the base to be
  // back ends when the request was sent after it (or the base was marked silent).
  K.answered = function (key, sent) {
    const m = K.baseMessageOf(key);
    const after = m && m.ends === 'back' && sent >= m.sentAt;
    if (!K.baseAnswered(key, sent) && !after) return;
    K.endBaseMessage(key, 'back');
    K.render();
  };

  // Without its helper the application reaches no base: the lists are emptied and
  // the message offers to start the helper. The message goes once the bases are read.
  K.helperStopped = function () {
    store.app.helper = 'stopped';
    store.list = [];
    store.app.lite = [];
    if (store.app.message) store.app.message = Object.assign({}, store.app.message, { helper: true });
    K.drawMessage();
  };
  K.helperRuns = function () {
    if (store.app.helper === 'running') return;
    store.app.helper = 'running';
    K.clearMessage();
  };
  K.startHelper = async function () {
    const answer = await K.request('startHelper');
    if (K.failed('helper.starting', answer)) return;
    K.success(t('helper.starting'));
  };

  // ---- the message at the top -----------------------------------------------------------------

  K.drawMessage = function () {
    const key = K.shownBase();
    // The Firmware view says how the base's update ended beside its progress: not
    // again at the top.
    const inFirmwareView = K.route().page === 'firmware-update';
    const ownMessage = key ? K.baseMessageOf(key) : null;
    const own = ownMessage && !(inFirmwareView && ownMessage.ends === 'update') ? ownMessage : null;
    const app = store.app.message;
    const m = own && (!app || own.n > app.n) ? own : app;
    const drawing = m ? [m.n, K.messageText(m), m.helper].join('\u0001') : null;
    if (drawing === store.view.drawnMessage) return;
    store.view.drawnMessage = drawing;
    const el = document.getElementById('message');
    el.hidden = !m;
    el.className = m ? m.kind : '';
    el.replaceChildren();
    if (!m) return;
    el.appendChild(document.createTextNode(K.messageText(m)));
    if (m.detail) el.appendChild(K.h('span', { class: 'detail', text: t('error.detail', m.detail) }));
    if (m.helper) el.appendChild(K.button('start-helper', t('helper.start'), K.startHelper));
  };
})(window.korvelPage = window.korvelPage || {});
