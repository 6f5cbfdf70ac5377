// The application's web page: the connected bases, their settings and maintenance,
// firmware updates, the application's own settings and a diagnostics view. Every
// request and event goes through korvelBridge (bridge.js); every text comes from
// the string table (strings-*.js) and is put in as text, never as markup; the
// settings controls come from the schema the build makes (settings-schema.js).
'use strict';

(function () {
  const bridge = window.korvelBridge;
  const SOFTPHONE = 'Avaya Equinox® / Avaya IX™ Workplace';
  const INTERVALS = [0, 1, 2, 3, 4, 7];
  const CALL_COMMANDS = ['ringOn', 'ringOff', 'hookOn', 'hookOff', 'muteOn', 'muteOff', 'hold', 'unhold'];
  const POLL_MS = 500;
  const BUSY_RETRY_MS = 1500;
  const RETURN_GRACE_MS = 3000;
  const schema = window.korvelSettingsSchema || { groups: [], languages: {} };

  // ---- strings -------------------------------------------------------------------------

  const tables = window.korvelStringTables || {};
  const wanted = new URLSearchParams(window.location.search).get('lang');
  const strings = Object.assign({}, tables.en || {}, (wanted && tables[wanted]) || {});

  function t(key) {
    let text = Object.prototype.hasOwnProperty.call(strings, key) ? strings[key] : key;
    for (let i = 1; i < arguments.length; i++) text = text.split('{' + (i - 1) + '}').join(String(arguments[i]));
    return text;
  }
  function has(key) { return Object.prototype.hasOwnProperty.call(strings, key); }

  // "VoicePrompts" -> "Voice prompts"; "Level_3" -> the table's "option.Level_{0}".
  function optionLabel(text) {
    if (has('option.' + text)) return t('option.' + text);
    const numbered = /^(.*)_(\d+)$/.exec(text);
    if (numbered && has('option.' + numbered[1] + '_{0}')) return t('option.' + numbered[1] + '_{0}', numbered[2]);
    const words = text.replace(/_/g, ' ').replace(/([a-z])([A-Z])/g, '$1 $2').toLowerCase();
    return words.charAt(0).toUpperCase() + words.slice(1);
  }
  function languageName(code) {
    return schema.languages[String(code)] || t('setting.languageCode', code);
  }

  // ---- state -----------------------------------------------------------------------------

  const state = {
    devices: [],
    devicesLoaded: false,
    updating: {},       // key -> true while a firmware update runs or the base answered busy
    disconnected: {},   // key -> true from "removeDevice" until the next list asked after it
    disconnectedAt: {}, // key -> the number of the newest list request when it was removed
    devicesLite: [],
    device: {},         // key -> Device JSON
    registrations: {},  // key -> [Registration]
    settings: {},       // key -> the settings answer
    edits: {},          // key -> {path: value} changed by the user, not yet saved
    refused: {},        // key -> {path: true} the base did not take
    silent: {},         // key -> the number of requests sent when the base was found not answering,
                        // until it answers one sent after that
    deviceStatus: {},
    appSettings: {},
    appEdits: {},
    licences: [],
    firmware: {},       // key -> the firmware flow of that base
    lookup: null,
    drafts: {},         // control id -> what the user typed
  };
  const latestRequest = {};  // request kind -> number of its newest request
  let requestsSent = 0;      // the number of requests sent so far
  let busyRetry = null;

  // ---- bridge ------------------------------------------------------------------------------

  function request(name, data) {
    requestsSent++;
    return new Promise(function (resolve) {
      if (data === undefined) bridge.callHandler(name, resolve);
      else bridge.callHandler(name, data, resolve);
    });
  }

  // The answer of the newest request of `kind`, or undefined when a newer request
  // of that kind was sent meanwhile (its answer wins).
  async function newest(kind, name, data) {
    const number = (latestRequest[kind] || 0) + 1;
    latestRequest[kind] = number;
    const answer = await request(name, data);
    return latestRequest[kind] === number ? answer : undefined;
  }

  function isError(answer) {
    return answer !== null && typeof answer === 'object' && !Array.isArray(answer) && 'apiErrorType' in answer;
  }

  function writeLog(level, text) { bridge.callHandler('writeLog', [level, text]); }

  // ---- messages ------------------------------------------------------------------------------

  // Words a person can act on for an error payload, from the string table's one list
  // keyed by the payload's apiErrorType ("error.TYPE"). The default payload
  // (ERROR_UNKNOWN) tells nothing of the cause, so the request it answered may have
  // words of its own for it ("error.REQUEST.TYPE", REQUEST the `what` of `failed`
  // without its "error."). The type, the payload's message and its parameters are
  // detail only: they are written for developers.
  function errorWords(answer, what) {
    const type = typeof answer.apiErrorType === 'string' && answer.apiErrorType ? answer.apiErrorType : 'ERROR_UNKNOWN';
    const message = typeof answer.apiErrorMessage === 'string' ? answer.apiErrorMessage : '';
    const params = Array.isArray(answer.messageParams) ? answer.messageParams.filter(function (p) { return typeof p === 'string' && p && message.indexOf(p) < 0; }) : [];
    const detail = [type, message].concat(params).filter(Boolean).join(' – ');
    const context = what ? 'error.' + String(what).replace(/^error\./, '') + '.' + type : null;
    const key = context && has(context) ? context : has('error.' + type) ? 'error.' + type : 'error.ERROR_UNKNOWN';
    return { words: t(key), detail: detail, key: key };
  }

  // Every message belongs to the application or to one base. The application's shows
  // at the top on every view; a base's shows on that base's card, and at the top only
  // while that base is shown (its page, or the firmware view of it). Of the two that
  // may show at the top, the newer one does.
  let messageCount = 0;
  let appMessage = null;    // {kind, text, detail, about, helper, n}; `about`: the base a notice is about
  const baseMessages = {};  // key -> {kind, text, detail, returns, n}; `returns`: goes when the base is back
  let drawnMessage = null;
  function shownBase() {
    const r = route();
    if (r.page === 'device') return r.key;
    return r.page === 'firmware-update' ? firmwareKey() || null : null;
  }
  function drawMessage() {
    const key = shownBase();
    const own = key ? baseMessages[key] : null;
    const m = own && (!appMessage || own.n > appMessage.n) ? own : appMessage;
    if (m === drawnMessage) return;
    drawnMessage = m;
    const el = document.getElementById('message');
    el.hidden = !m;
    el.className = m ? m.kind : '';
    el.replaceChildren();
    if (!m) return;
    el.appendChild(document.createTextNode(m.text));
    if (m.detail) el.appendChild(h('span', { class: 'detail', text: t('error.detail', m.detail) }));
    if (m.helper) el.appendChild(button('start-helper', t('helper.start'), startHelper));
  }
  function showMessage(kind, text, detail) {
    appMessage = { kind: kind, text: text, detail: detail, about: null, helper: false, n: ++messageCount };
    drawMessage();
  }
  function success(text) { showMessage('success', text); }
  function problem(text, detail) {
    writeLog('error', text + (detail ? ' (' + detail + ')' : ''));
    showMessage('error', text, detail);
  }
  function clearMessage() {
    appMessage = null;
    drawMessage();
  }
  // A message about one base.
  function baseMessage(key, kind, text, detail, returns) {
    if (kind === 'error') writeLog('error', text + (detail ? ' (' + detail + ')' : ''));
    baseMessages[key] = { kind: kind, text: text, detail: detail, returns: !!returns, n: ++messageCount };
    drawMessage();
  }
  function baseSuccess(key, text) { baseMessage(key, 'success', text); }
  function baseProblem(key, text, detail) { baseMessage(key, 'error', text, detail); }
  // A new firmware update of a base: the end of its last one is no longer news, and
  // above the new one's progress its failure would read as this one's.
  function forgetUpdateEnd(key) {
    if (baseMessages[key] && baseMessages[key].updateEnd) delete baseMessages[key];
    drawMessage();
  }
  // Leaving a view: the application's message goes, and so do the bases' successes;
  // a base's failure stays with that base.
  function clearMessagesOnLeaving() {
    for (const key of Object.keys(baseMessages)) if (baseMessages[key].kind !== 'error') delete baseMessages[key];
    clearMessage();
  }
  // A base that answered again: its notice of not answering goes, and so does the
  // "Not answering" of its badge. `sent` is the number of requests sent before the one
  // answered: an answer to a request sent before the base was found not answering
  // tells nothing of it now.
  function answered(key, sent) {
    if (!state.silent[key] || sent < state.silent[key]) return;
    delete state.silent[key];
    if (baseMessages[key] && baseMessages[key].returns) delete baseMessages[key];
    render();
  }
  // A base that is back takes away its notices of being gone or not answering.
  function baseIsBack(key) {
    if (appMessage && appMessage.about === key) appMessage = null;
    if (baseMessages[key] && baseMessages[key].returns) delete baseMessages[key];
    delete state.silent[key];
    drawMessage();
  }

  // Shows a failed request; answers true when `answer` is a failure.
  function failed(what, answer) {
    if (!isError(answer)) return false;
    const e = errorWords(answer, what);
    problem(t('common.failed', t(what), e.words), e.detail);
    // A helper or device service that stopped is started again: its notice goes once
    // the bases are read again.
    if (applicationFailure(answer)) appMessage.untilListed = true;
    if (answer.apiErrorType === 'ERROR_HELPER_NOT_RUNNING') helperStopped();
    return true;
  }
  // The failures that come from the application's side (its helper, the device
  // service), not from the base asked.
  function applicationFailure(answer) {
    return /^ERROR_(HELPER|SERVICE)_/.test(answer.apiErrorType || '');
  }
  // A base that took a request and gave no answer in time.
  function notAnswering(answer) {
    return isError(answer) && answer.apiErrorType === 'ERROR_DEVICE_NOT_RESPONDING';
  }
  // `failed` for a request about one base: the failure is that base's. A base that was
  // unplugged, or that the list no longer has, is not found: its disconnect notice
  // stays, rather than a failed read of it.
  function failedFor(key, what, answer) {
    if (!isError(answer)) return false;
    if (answer.apiErrorType === 'ERROR_DEVICE_NOT_FOUND' && isGone(key)) return true;
    if (applicationFailure(answer) || answer.apiErrorType === 'ERROR_HELPER_NOT_RUNNING') return failed(what, answer);
    if (notAnswering(answer)) {
      state.silent[key] = requestsSent;
      // The service's own text of it is written for developers: its kind is the detail.
      baseMessage(key, 'error', t('device.notAnswering', baseName(key)), answer.apiErrorType, true);
      render();
      return true;
    }
    const e = errorWords(answer, what);
    baseMessage(key, 'error', t('common.failed', t(what), e.words), e.detail, answer.apiErrorType === 'ERROR_DEVICE_NOT_FOUND');
    return true;
  }

  // Without its helper the application reaches no base: the lists are emptied and
  // the message offers to start the helper. The message goes once the bases are read.
  let helperIsStopped = false;
  function helperStopped() {
    helperIsStopped = true;
    state.devices = [];
    state.devicesLite = [];
    if (appMessage) appMessage = Object.assign({}, appMessage, { helper: true });
    drawMessage();
  }
  async function startHelper() {
    const answer = await request('startHelper');
    if (failed('helper.starting', answer)) return;
    success(t('helper.starting'));
  }
  function helperRuns() {
    if (!helperIsStopped) return;
    helperIsStopped = false;
    clearMessage();
  }

  // ---- DOM -----------------------------------------------------------------------------------

  function h(tag, attributes) {
    const el = document.createElement(tag);
    const attrs = attributes || {};
    for (const name of Object.keys(attrs)) {
      const value = attrs[name];
      if (value === undefined || value === null) continue;
      if (name.startsWith('on')) el.addEventListener(name.slice(2), value);
      else if (name === 'text') el.textContent = value;
      else if (name === 'checked' || name === 'disabled' || name === 'value' || name === 'hidden') el[name] = value;
      else el.setAttribute(name, value);
    }
    // What the user typed into this control outlives redraws.
    if (el.id && attrs.draft && Object.prototype.hasOwnProperty.call(state.drafts, el.id)) {
      el.value = state.drafts[el.id];
    }
    for (let i = 2; i < arguments.length; i++) append(el, arguments[i]);
    return el;
  }
  function append(el, child) {
    if (child === null || child === undefined || child === false) return;
    if (Array.isArray(child)) return child.forEach(function (c) { append(el, c); });
    el.appendChild(typeof child === 'string' ? document.createTextNode(child) : child);
  }

  function field(label, value, id) {
    return h('div', { class: 'field' }, h('span', { class: 'label', text: label }),
      h('span', { class: 'value', id: id, text: value === undefined || value === null || value === '' ? t('common.none') : String(value) }));
  }

  function button(id, text, onclick, cls, disabled) {
    return h('button', { id: id, type: 'button', onclick: onclick, class: cls, disabled: !!disabled }, text);
  }

  function draftedValue(id, fallback) {
    return Object.prototype.hasOwnProperty.call(state.drafts, id) ? state.drafts[id] : fallback;
  }
  function forgetDrafts(prefix) {
    for (const id of Object.keys(state.drafts)) if (id.startsWith(prefix)) delete state.drafts[id];
  }

  document.addEventListener('input', function (e) {
    const el = e.target;
    if (el && el.id && el.hasAttribute('data-draft')) state.drafts[el.id] = el.value;
    // What the view shows now includes what was typed: a redraw that would show
    // the same leaves it alone.
    const view = document.getElementById('view');
    if (el && view.firstChild && view.contains(el)) drawn = drawingOf(view.firstChild);
  });

  function keyOf(record) { return record && record.deviceId ? record.deviceId.key : ''; }

  function route() {
    const hash = window.location.hash || '#/devices';
    const parts = hash.slice(2).split('/');
    return { page: parts[0] || 'devices', key: parts[1] ? decodeURIComponent(parts[1]) : null };
  }

  function findDevice(key) {
    return state.devices.find(function (d) { return keyOf(d) === key; }) || state.device[key] || null;
  }
  function listed(key) {
    return state.devices.some(function (d) { return keyOf(d) === key; });
  }
  // A base is gone from its unplugging on, and once the list (read with the helper
  // running) no longer has it.
  function isGone(key) {
    return !!state.disconnected[key] || (state.devicesLoaded && !helperIsStopped && !listed(key));
  }
  function deviceName(key) { return baseName(key); }
  // A base as messages and dialogs name it: its model and serial number, or as many
  // of the serial number's last characters (four at least) as tell it apart from the
  // other bases of its model.
  function baseName(key) {
    const d = findDevice(key);
    const serial = (d && d.deviceId && d.deviceId.serialNumber) || key;
    const model = d && d.modelNameFP;
    if (!model) return serial;
    const others = state.devices.filter(function (x) { return keyOf(x) !== key && x.modelNameFP === model; })
      .map(function (x) { return (x.deviceId && x.deviceId.serialNumber) || keyOf(x); });
    if (!others.length) return t('base.name', model, serial);
    for (let n = 4; n < serial.length; n++) {
      const end = serial.slice(-n);
      if (!others.some(function (o) { return o.slice(-n) === end; })) return t('base.name', model, t('base.serialEnd', end));
    }
    return t('base.name', model, serial);
  }

  // ---- devices ------------------------------------------------------------------------------

  async function loadDevices() {
    const devices = await newest('getDevices', 'getDevices');
    if (devices === undefined) return;
    if (isError(devices) && devices.apiErrorType === 'ERROR_DEVICE_BUSY') {
      // A base that is updating answers busy: keep the last list, mark it, ask again.
      for (const d of state.devices) if (!state.updating[keyOf(d)] && firmwareRunning(keyOf(d))) state.updating[keyOf(d)] = true;
      if (!Object.keys(state.updating).length) for (const d of state.devices) state.updating[keyOf(d)] = true;
      clearTimeout(busyRetry);
      busyRetry = setTimeout(loadDevices, BUSY_RETRY_MS);
      render();
      return;
    }
    if (failed('error.loadDevices', devices)) return render();
    helperRuns();
    if (appMessage && appMessage.untilListed) clearMessage();
    const firmwareBase = state.devicesLoaded ? firmwareShown : null;
    state.devices = Array.isArray(devices) ? devices : [];
    state.devicesLoaded = true;
    // A list asked before a base was removed may still name it: it stays greyed out
    // until a list asked after the removal.
    const asked = latestRequest.getDevices;
    for (const key of Object.keys(state.disconnected)) {
      if (state.disconnectedAt[key] >= asked) continue;
      delete state.disconnected[key];
      delete state.disconnectedAt[key];
    }
    for (const key of Object.keys(state.updating)) if (!firmwareRunning(key)) delete state.updating[key];
    followFirmwareBase(firmwareBase);
    render();
    // The short forms follow the records (the diagnostics' base list).
    loadDevicesLite();
  }

  async function loadDevicesLite() {
    const lite = await newest('getDevicesLite', 'getDevicesLite');
    if (lite === undefined || failed('error.loadDevices', lite)) return;
    state.devicesLite = Array.isArray(lite) ? lite : [];
    render();
  }

  async function loadDevice(key) {
    const device = await newest('getDevice:' + key, 'getDevice', key);
    const applied = device !== undefined && !failedFor(key, 'error.loadDevice', device);
    if (applied) state.device[key] = device;
    const registrations = await newest('getRegistrations:' + key, 'getRegistrations', key);
    if (registrations !== undefined && !failedFor(key, 'error.loadDevice', registrations)) {
      state.registrations[key] = Array.isArray(registrations) ? registrations : [];
    }
    render();
    return applied;
  }

  async function loadSettings(key) {
    const sent = requestsSent;
    const settings = await newest('getSettings:' + key, 'getSettings', key);
    if (settings === undefined || failedFor(key, 'error.loadSettings', settings)) return;
    const settingsRequest = latestRequest['getSettings:' + key];
    // The offered lists, as the base and the desk-phone catalogue give them now.
    const languages = await request('voicePromptLanguages', key);
    if (Array.isArray(languages)) settings.voicePromptLanguages = languages;
    const names = await request('phoneNames');
    if (Array.isArray(names)) settings.phoneNames = names;
    if (latestRequest['getSettings:' + key] !== settingsRequest) return;
    state.settings[key] = settings;
    answered(key, sent);
    render();
  }

  function deviceState(key) {
    if (isGone(key)) return { text: t('state.disconnected'), cls: 'disconnected' };
    if (state.updating[key] || firmwareRunning(key)) return { text: t('state.updating'), cls: 'updating' };
    if (state.silent[key]) return { text: t('state.notAnswering'), cls: 'error' };
    const d = findDevice(key);
    const status = state.deviceStatus[key] || (d && d.usbStatus);
    const category = status && status.category;
    if (category === 'HidReadError') return { text: t('state.readError'), cls: 'error' };
    if (category === 'HidWriteError') return { text: t('state.writeError'), cls: 'error' };
    return { text: t('state.connected'), cls: 'connected' };
  }

  function battery(d) {
    if (typeof d.batteryLevel !== 'number') return null;
    return d.batteryCharging ? t('devices.charging', d.batteryLevel) : t('devices.batteryLevel', d.batteryLevel);
  }

  function firmwareText(version, built) {
    if (!version) return null;
    return built ? version + ' (' + t('devices.builtOn', built) + ')' : version;
  }

  function deviceCard(d) {
    const key = keyOf(d);
    const s = deviceState(key);
    const gone = isGone(key);
    const offers = [d.newFirmwareVersionFP, d.newFirmwareVersionPP].filter(Boolean);
    const failure = baseMessages[key] && baseMessages[key].kind === 'error' ? baseMessages[key] : null;
    return h('article', { class: 'card device-card' + (gone ? ' disconnected' : ''), 'data-key': key },
      h('h3', {}, h('span', { class: 'model', text: d.modelNameFP || key }),
        h('span', { class: 'badge state ' + s.cls, text: s.text }),
        offers.length ? h('span', { class: 'badge new', text: t('devices.newFirmware', offers.join(', ')) }) : null),
      field(t('devices.serial'), d.deviceId && d.deviceId.serialNumber),
      field(t('devices.baseFirmware'), firmwareText(d.firmwareVersionFP, d.firmwareBuildDateFP)),
      d.modelNamePP ? field(t('devices.headset'), d.modelNamePP) : null,
      d.modelNamePP ? field(t('devices.headsetFirmware'), firmwareText(d.firmwareVersionPP, d.firmwareBuildDatePP)) : null,
      battery(d) ? field(t('devices.battery'), battery(d)) : null,
      failure ? h('p', { class: 'card-message error', text: failure.text }) : null,
      h('div', { class: 'actions' },
        gone ? null : h('a', { href: '#/device/' + encodeURIComponent(key), class: 'open-device', text: t('devices.open') }),
        gone ? null : ' · ',
        gone ? null : h('a', { href: '#/firmware-update/' + encodeURIComponent(key), class: 'update-device', text: t('devices.update') })));
  }

  // Without its helper the page cannot know which bases are plugged in.
  function emptyListText() {
    if (helperIsStopped) return t('devices.unknown');
    return state.devicesLoaded ? t('devices.none') : t('devices.loading');
  }

  function devicesView() {
    const cards = state.devices.map(deviceCard);
    return h('section', { id: 'devices' }, h('h2', { text: t('devices.title') }),
      cards.length ? h('div', { id: 'device-list', class: 'cards' }, cards) :
        h('p', { id: 'no-devices', text: emptyListText() }));
  }

  // ---- settings --------------------------------------------------------------------------------

  function valueAt(object, path) {
    let v = object;
    for (const part of path.split('.')) {
      if (v === null || typeof v !== 'object' || !(part in v)) return undefined;
      v = v[part];
    }
    return v;
  }
  function setAt(object, path, value) {
    const parts = path.split('.');
    let o = object;
    for (let i = 0; i < parts.length - 1; i++) {
      if (o[parts[i]] === null || typeof o[parts[i]] !== 'object') o[parts[i]] = {};
      o = o[parts[i]];
    }
    o[parts[parts.length - 1]] = value;
  }
  // The server's configuration names settings by the same keys, at any depth.
  function fromServer(settings, path) {
    const server = settings.configFromServer;
    if (!server || typeof server !== 'object') return false;
    const leaf = path.split('.').pop();
    if (valueAt(server, path) !== undefined) return true;
    return JSON.stringify(server).indexOf('"' + leaf + '"') >= 0;
  }

  function settingId(path) { return 'setting-' + path.replace(/\./g, '-'); }

  function control(key, fieldSpec, path, base, edited, disabled) {
    const id = settingId(path);
    const value = edited !== undefined ? edited : base;
    const settings = state.settings[key];
    const change = function (v) {
      const edits = state.edits[key] || (state.edits[key] = {});
      if (JSON.stringify(v) === JSON.stringify(base)) delete edits[path];
      else edits[path] = v;
      render();
    };
    switch (fieldSpec.kind) {
      case 'switch':
        return h('input', { id: id, type: 'checkbox', class: 'switch', checked: !!value, disabled: disabled, 'data-kind': 'switch',
          onchange: function (e) { change(e.target.checked); } });
      case 'range': {
        const out = h('span', { class: 'range-value', text: String(value) });
        return h('span', {}, h('input', { id: id, type: 'range', min: String(fieldSpec.min), max: String(fieldSpec.max), step: '1',
          value: String(value), disabled: disabled, 'data-kind': 'range',
          oninput: function (e) { out.textContent = e.target.value; },
          onchange: function (e) { change(Number(e.target.value)); } }), ' ', out);
      }
      case 'language': {
        const codes = (settings && settings.voicePromptLanguages) || [];
        const list = codes.indexOf(value) >= 0 ? codes : codes.concat([value]);
        return h('select', { id: id, disabled: disabled, 'data-kind': 'language', onchange: function (e) { change(Number(e.target.value)); } },
          list.map(function (code) { return h('option', { value: String(code), text: languageName(code), selected: code === value ? 'selected' : null }); }));
      }
      case 'choice': {
        const offered = fieldSpec.list ? ((settings && settings[fieldSpec.list]) || []) : fieldSpec.options;
        const list = offered.indexOf(value) >= 0 ? offered : offered.concat([value]);
        return h('select', { id: id, disabled: disabled, 'data-kind': 'choice', onchange: function (e) { change(e.target.value); } },
          list.map(function (o) {
            return h('option', { value: o, text: fieldSpec.list ? o : optionLabel(o), selected: o === value ? 'selected' : null });
          }));
      }
      default:
        return h('input', { id: id, value: draftedValue(id, value), draft: true, 'data-draft': '', disabled: disabled, 'data-kind': 'text',
          onchange: function (e) { delete state.drafts[id]; change(e.target.value); } });
    }
  }

  // The groups and settings the base reported, each with its control.
  function settingsGroups(key, fields, prefix, values, disabled) {
    const edits = state.edits[key] || {};
    const refused = state.refused[key] || {};
    const rows = [];
    for (const f of fields) {
      const path = prefix ? prefix + '.' + f.key : f.key;
      const base = values ? values[f.key] : undefined;
      if (base === undefined || base === null) continue;  // not reported: not offered
      if (f.kind === 'group') {
        const inner = settingsGroups(key, f.fields, path, base, disabled);
        if (inner.length) rows.push(h('fieldset', { id: 'group-' + path.replace(/\./g, '-') }, h('legend', { text: t('group.' + f.key) }), inner));
        continue;
      }
      if (f.kind === 'language' && typeof base === 'object') continue;  // no language held
      const settings = state.settings[key];
      rows.push(h('div', { class: 'setting' + (path in edits ? ' changed' : '') + (refused[path] ? ' refused' : ''), 'data-path': path },
        h('label', { for: settingId(path), text: t('setting.' + f.key) }),
        control(key, f, path, base, edits[path], disabled),
        fromServer(settings, path) ? h('span', { class: 'server', text: t('common.fromServer') }) : null));
    }
    return rows;
  }

  function settingsForm(key, disabled) {
    const s = state.settings[key];
    if (!s) return h('p', { text: t('common.loading') });
    const groups = [];
    for (const g of schema.groups) {
      const rows = settingsGroups(key, g.fields, g.key, s[g.key], disabled);
      if (rows.length) groups.push(h('fieldset', { id: 'group-' + g.key, disabled: disabled }, h('legend', { text: t('group.' + g.key) }), rows));
    }
    if (!groups.length) return h('p', { text: t('device.notOffered') });
    const changed = Object.keys(state.edits[key] || {}).length > 0;
    return h('div', { id: 'settings' }, groups,
      button('save-settings', t('device.save'), function () { saveSettings(key); }, 'primary', disabled || !changed),
      button('revert-settings', t('device.revert'), function () { delete state.edits[key]; render(); }, null, disabled || !changed));
  }

  function shownValue(path, value) {
    if (typeof value === 'boolean') return value ? t('setting.on') : t('setting.off');
    if (path.endsWith('voicePromptLanguage')) return languageName(value);
    if (typeof value === 'string') return optionLabel(value);
    return String(value);
  }

  async function saveSettings(key) {
    const edits = state.edits[key] || {};
    const paths = Object.keys(edits);
    if (!paths.length) return baseSuccess(key, t('device.noChanges'));
    // Only what changed goes to the base.
    const changes = {};
    for (const path of paths) setAt(changes, path, edits[path]);
    const sent = requestsSent;
    const answer = await request('updateSettings', [key, JSON.stringify(changes)]);
    const writeFailed = isError(answer);
    // A base that gave no answer took nothing anyone knows of: that is said, the
    // changes stay to be saved again, and no setting is called refused.
    if (notAnswering(answer)) return failedFor(key, 'error.saveSettings', answer);
    // The base's own values afterwards, to see what it took.
    const readBack = await newest('getSettings:' + key, 'getSettings', key);
    if (isError(readBack)) return failedFor(key, writeFailed ? 'error.saveSettings' : 'error.loadSettings', writeFailed ? answer : readBack);
    if (readBack !== undefined) {
      if (!Array.isArray(readBack.voicePromptLanguages) && state.settings[key]) readBack.voicePromptLanguages = state.settings[key].voicePromptLanguages;
      if (!Array.isArray(readBack.phoneNames) && state.settings[key]) readBack.phoneNames = state.settings[key].phoneNames;
      state.settings[key] = readBack;
    }
    const current = state.settings[key] || {};
    const notTaken = paths.filter(function (path) {
      return JSON.stringify(valueAt(current, path)) !== JSON.stringify(edits[path]);
    });
    delete state.edits[key];
    state.refused[key] = {};
    for (const path of notTaken) state.refused[key][path] = true;
    render();
    if (writeFailed && applicationFailure(answer)) {
      failed('error.saveSettings', answer);
    } else if (notTaken.length) {
      const path = notTaken[0];
      const detail = writeFailed ? errorWords(answer).words + ' – ' + answer.apiErrorType : null;
      baseProblem(key, t('device.refused', t('setting.' + path.split('.').pop()), shownValue(path, valueAt(current, path))), detail);
    } else if (writeFailed) {
      failedFor(key, 'error.saveSettings', answer);
    } else {
      answered(key, sent);
      baseSuccess(key, t('device.saved'));
    }
  }

  // ---- one device ----------------------------------------------------------------------------

  function confirmThen(question, action, confirmText) {
    openDialog([h('p', { id: 'confirm-question', text: question }),
      button('confirm-yes', confirmText, function () { closeDialog(); action(); }, 'danger'),
      button('confirm-no', t('common.cancel'), closeDialog)], 'confirm-no');
  }

  // Bases told to restart (key -> its timer): the base leaves the bus and comes back,
  // which is what was asked for, not a fault.
  const restarting = {};
  const RESTART_MS = 60000;

  async function deviceCommand(key, name, done) {
    const sent = requestsSent;
    const answer = await request(name, key);
    if (failedFor(key, 'error.command', answer)) return;
    answered(key, sent);
    // A restart's notice is about the base being away: it goes when the base is back.
    baseMessage(key, 'success', t(done), null, name === 'restart');
    if (name === 'restart') {
      clearTimeout(restarting[key]);
      restarting[key] = setTimeout(function () { delete restarting[key]; }, RESTART_MS);
    } else { loadDevice(key); loadSettings(key); }
  }

  function deviceView(key) {
    const d = state.device[key] || findDevice(key);
    const gone = isGone(key);
    const s = deviceState(key);
    const registrations = state.registrations[key] || [];
    return h('section', { id: 'device', class: gone ? 'disconnected' : '' },
      h('h2', {}, h('span', { id: 'device-model', text: d ? (d.modelNameFP || key) : key }),
        h('span', { id: 'device-state', class: 'badge ' + s.cls, text: s.text })),
      gone ? h('p', { id: 'device-gone', class: 'hint', text: t(key in restarting || updateUnderWay(key) ? 'device.restarting' : 'device.gone') }) : null,
      d ? h('div', {}, field(t('devices.serial'), d.deviceId && d.deviceId.serialNumber, 'device-serial'),
        field(t('devices.baseFirmware'), firmwareText(d.firmwareVersionFP, d.firmwareBuildDateFP), 'device-firmware'),
        d.modelNamePP ? field(t('devices.headset'), d.modelNamePP) : null,
        d.modelNamePP ? field(t('devices.headsetFirmware'), firmwareText(d.firmwareVersionPP, d.firmwareBuildDatePP)) : null,
        battery(d) ? field(t('devices.battery'), battery(d)) : null) : h('p', { text: t('common.loading') }),
      h('h3', { text: t('device.registrations') }),
      registrations.length ? h('ul', { id: 'registrations', class: 'plain' }, registrations.map(function (r) {
        return h('li', {}, (r.modelNamePP || '') + ' — ' + t('device.ipui', r.ipui && r.ipui.serialNumber ? r.ipui.serialNumber : (r.ipui && r.ipui.key) || '') +
          ', ' + (r.isConnected ? t('device.inRange') : t('device.outOfRange')));
      })) : h('p', { id: 'registrations', class: 'hint', text: t('device.noRegistrations') }),
      h('h3', { text: t('device.settings') }), settingsForm(key, gone),
      h('h3', { text: t('device.maintenance') }),
      button('restart', t('device.restart'), function () { deviceCommand(key, 'restart', 'device.restarted'); }, null, gone),
      button('clear-registrations', t('device.clearRegistrations'), function () {
        confirmThen(t('device.clearRegistrationsAsk', deviceName(key)),
          function () { deviceCommand(key, 'clearRegistrations', 'device.registrationsCleared'); }, t('device.clearRegistrationsDo'));
      }, 'danger', gone),
      button('factory-reset', t('device.factoryReset'), function () {
        confirmThen(t('device.factoryResetAsk', deviceName(key)),
          function () { deviceCommand(key, 'factoryReset', 'device.factoryResetDone'); }, t('device.factoryResetDo'));
      }, 'danger', gone),
      ' ',
      gone ? null : h('a', { id: 'update-firmware-link', href: '#/firmware-update/' + encodeURIComponent(key), text: t('devices.update') }));
  }

  // ---- firmware -------------------------------------------------------------------------------

  function flow(key) {
    if (!state.firmware[key]) {
      state.firmware[key] = { path: '', signature: '', signatureTyped: false, info: null, phase: null, percent: 0,
        result: null, checked: false, downloads: null, links: [], poll: null, downloadPoll: null };
    }
    return state.firmware[key];
  }
  function firmwareRunning(key) {
    const f = state.firmware[key];
    return !!(f && f.phase && f.phase !== 'downloading');
  }
  // An update the base itself runs: the service took its start and the page follows it.
  // A base that leaves the bus meanwhile is restarting to end it; its removal often
  // comes before the next poll tells of the restart, so the phase polled last does not.
  function updateUnderWay(key) {
    const f = state.firmware[key];
    return !!(f && f.phase && ['downloading', 'reading', 'verifying', 'starting'].indexOf(f.phase) < 0);
  }
  // The notice of a base restarting during its update is over once the update ended:
  // the base came back, or the update's end tells why not.
  function endRestartNotice(key) {
    if (appMessage && appMessage.about === key && appMessage.updateRestart) appMessage = null;
  }
  // A base plugged in again after its update failed: the failure stays its last result,
  // but advice to unplug and plug in the base again is done, and goes from its words.
  function failureAfterReplug(key) {
    const f = state.firmware[key];
    const r = f && f.result;
    if (!r || r.ok || !r.wordsKey || !has('firmware.replugged.' + r.wordsKey)) return;
    const text = t('firmware.failed', deviceName(key), t('firmware.replugged.' + r.wordsKey));
    const m = baseMessages[key];
    if (m && m.updateEnd && m.text === r.text) baseMessages[key] = Object.assign({}, m, { text: text });
    f.result = Object.assign({}, r, { text: text, wordsKey: null });
    render();
  }
  // The base the firmware view showed when it was last drawn (null in other views).
  let firmwareShown = null;
  // The base the firmware view is about: the one the address names, also once it is gone
  // (greyed out and marked in the selector, with the end of its update) while the page
  // knows it; else the one the agent asked for while the list has it (or its update
  // runs: it drops off the bus while it restarts); otherwise the first base of the list.
  function firmwareKey() {
    const r = route();
    if (!state.devicesLoaded) return r.key || '';
    const here = function (key) { return !!key && (listed(key) || firmwareRunning(key)); };
    if (r.key && (here(r.key) || state.device[r.key] || state.firmware[r.key])) return r.key;
    return [state.appSettings.selectedDeviceSerial].find(here) || keyOf(state.devices[0]) || '';
  }
  // The view stays with the base whose update it runs: the address names it.
  function pinFirmwareBase(key) {
    if (route().page === 'firmware-update' && route().key !== key) history.replaceState(null, '', '#/firmware-update/' + encodeURIComponent(key));
  }
  // After a later list: when the base the firmware view showed went away, the view moves to a
  // base that is there and the address names it, so that the selector, the status shown
  // and the buttons stay with that base (also when the other one comes back, which the
  // selector then offers again with its flow as it was).
  function followFirmwareBase(shown) {
    const r = route();
    if (r.page !== 'firmware-update' || !shown || shown !== (r.key || state.appSettings.selectedDeviceSerial)) return;
    const key = firmwareKey();
    if (key && key !== shown) history.replaceState(null, '', '#/firmware-update/' + encodeURIComponent(key));
  }

  function setFirmwareFile(key, info) {
    const f = flow(key);
    f.info = info;
    f.result = null;
    f.path = info.fullPath || f.path;
    // The signature follows the file unless the user named one for this file.
    if (!f.signatureTyped) f.signature = f.path + '.sig';
    delete state.drafts['firmware-signature'];
    delete state.drafts['firmware-path'];
  }

  // A file that cannot be used: said beside the file, where the user looks, and
  // nowhere else (a message at the top would repeat it and outlive a good file).
  function unreadableFirmwareFile(f, payload) {
    const e = errorWords(payload, 'error.firmwareFile');
    writeLog('error', t('error.firmwareFile') + ' (' + e.detail + ')');
    f.result = { ok: false, file: true, text: e.words, detail: e.detail };
    render();
  }

  async function readFirmwareFile(key, path) {
    const f = flow(key);
    f.path = path;
    f.info = null;
    f.signatureTyped = false;
    f.result = null;
    render();
    if (!path) return;
    const info = await newest('getFirmwareFileInfo', 'getFirmwareFileInfo', path);
    if (info === undefined) return;
    if (isError(info)) return unreadableFirmwareFile(f, info);
    setFirmwareFile(key, info);
    render();
  }

  async function chooseFirmwareFile(key) {
    const info = await request('openFirmwareFile');
    if (info === null) return;
    const f = flow(key);
    if (isError(info)) {
      f.info = null;
      return unreadableFirmwareFile(f, info);
    }
    f.signatureTyped = false;
    setFirmwareFile(key, info);
    render();
  }

  // Verifies the file with its signature, then starts the update and follows it.
  async function install(key, path, signature) {
    const f = flow(key);
    pinFirmwareBase(key);
    const before = state.device[key] || findDevice(key);
    f.before = before ? firmwareText(before.firmwareVersionFP, before.firmwareBuildDateFP) : null;
    f.ending = false;
    f.result = null;
    forgetUpdateEnd(key);
    f.cameBack = false;
    f.phase = 'verifying';
    f.percent = 0;
    render();
    const verified = await request('verifyFirmware', [path, signature]);
    if (isError(verified)) return finish(key, false, errorWords(verified, 'error.verify'), verified);
    f.phase = 'starting';
    render();
    const started = await request('startFirmwareUpdate', [key, path]);
    if (isError(started)) return finish(key, false, errorWords(started, 'error.start'), started);
    state.updating[key] = true;
    f.phase = 'Unknown';
    render();
    pollFirmware(key);
  }

  async function pollFirmware(key) {
    const f = flow(key);
    clearTimeout(f.poll);
    if (!f.phase || f.phase === 'downloading') return;
    const answer = await newest('getFirmwareUpdateStatus:' + key, 'getFirmwareUpdateStatus', key);
    if (answer === undefined || !f.phase || f.ending) return;
    if (isError(answer)) return finish(key, false, errorWords(answer), answer);
    const was = f.phase;
    if (answer !== null) {
      f.phase = answer.state || f.phase;
      if (typeof answer.percent === 'number') f.percent = answer.percent;
    }
    if (f.phase === 'UpToDate') return finish(key, true);
    // The base left for its restart and came back before this poll told of the restart.
    if (f.phase === 'DeviceRestarting' && was !== 'DeviceRestarting' && f.cameBack) baseBackDuringUpdate(key);
    render();
    f.poll = setTimeout(function () { pollFirmware(key); }, POLL_MS);
  }

  // The end state of the flow is the last truth, shown beside the progress and at the top.
  // `reason`: a text, or the words of an error payload (errorWords).
  function finish(key, ok, reason, payload) {
    const f = flow(key);
    endRestartNotice(key);
    clearTimeout(f.poll);
    clearTimeout(f.returnCheck);
    f.ending = false;
    f.cameBack = false;
    f.phase = null;
    delete state.updating[key];
    if (ok) {
      f.percent = 100;
      f.result = { ok: true, text: t('firmware.done', deviceName(key)) };
      baseSuccess(key, f.result.text);
      baseMessages[key].updateEnd = true;
      // The base restarts: read it and the list again (a busy answer keeps the list and retries).
      loadDevices();
      loadDevice(key);
    } else {
      const words = reason && typeof reason === 'object' ? reason : { words: reason, key: null };
      f.result = { ok: false, text: t('firmware.failed', deviceName(key), words.words), detail: payload ? errorWords(payload).detail : null,
        wordsKey: words.key };
      baseProblem(key, f.result.text, f.result.detail);
      baseMessages[key].updateEnd = true;
    }
    render();
  }

  // A base back on the bus while its update waits for the restart that ends it reports
  // the end of the update as soon as it is spoken to. One that has not reported it
  // after a moment (it was pulled during the restart, say) ends the update by what it
  // reports now: the update's wait is let go, and the firmware the base runs tells.
  function baseBackDuringUpdate(key) {
    const f = state.firmware[key];
    if (!firmwareRunning(key)) return;
    // Back before the update was seen to wait for the restart: that wait starts the check.
    f.cameBack = true;
    if (f.phase !== 'DeviceRestarting') return;
    clearTimeout(f.returnCheck);
    f.returnCheck = setTimeout(function () { endByReturnedBase(key); }, RETURN_GRACE_MS);
  }
  async function endByReturnedBase(key) {
    const f = flow(key);
    if (f.phase !== 'DeviceRestarting' || isGone(key)) return;
    f.ending = true;
    clearTimeout(f.poll);
    const stopped = await request('stopFirmwareUpdate', key);
    if (!f.ending) return;  // ended meanwhile
    if (isError(stopped)) {
      f.ending = false;
      return pollFirmware(key);
    }
    const device = await request('getDevice', key);
    if (!f.ending) return;
    if (isError(device)) return finish(key, false, errorWords(device), device);
    state.device[key] = device;
    const now = firmwareText(device.firmwareVersionFP, device.firmwareBuildDateFP);
    if (now !== f.before) return finish(key, true);
    finish(key, false, t('firmware.oldFirmwareBack', device.firmwareVersionFP || t('common.none')));
  }

  async function stopFirmwareUpdate(key) {
    const f = flow(key);
    clearTimeout(f.poll);
    const answer = await request('stopFirmwareUpdate', key);
    if (failedFor(key, 'error.command', answer)) return;
    endRestartNotice(key);
    f.phase = null;
    f.result = { ok: false, stopped: true, text: t('firmware.stopped') };
    delete state.updating[key];
    baseSuccess(key, f.result.text);
    render();
  }

  async function checkServer(key) {
    const f = flow(key);
    if (!state.appSettings.serverBaseURI) {
      problem(t('firmware.noServer'));
      return render();
    }
    f.checking = true;
    render();
    const answer = await newest('checkFirmwareUpdate:' + key, 'checkFirmwareUpdate', key);
    f.checking = false;
    if (answer === undefined) return;
    if (failedFor(key, 'error.check', answer)) return render();
    // What the server found is kept with the device; read it there (the newest read of
    // the device wins, whichever request made it).
    f.checked = true;
    const applied = await loadDevice(key);
    if (applied) baseSuccess(key, offersOf(state.device[key]).length ? t('firmware.found') : t('firmware.upToDate'));
    render();
  }

  function offersOf(device) {
    const offers = [];
    if (!device) return offers;
    if (device.newFirmwareVersionFP && device.newFirmwareVersionFPURL) {
      offers.push({ part: 'FP', version: device.newFirmwareVersionFP, link: device.newFirmwareVersionFPURL });
    }
    if (device.newFirmwareVersionPP && device.newFirmwareVersionPPURL) {
      offers.push({ part: 'PP', version: device.newFirmwareVersionPP, link: device.newFirmwareVersionPPURL });
    }
    return offers;
  }

  // Downloads the firmware file and its signature (beside it, ".sig"), then installs.
  async function download(key, firmwareLink, signatureLink, thenInstall) {
    const f = flow(key);
    if (!firmwareLink || !signatureLink) return problem(t('firmware.linksMissing'));
    pinFirmwareBase(key);
    f.result = null;
    forgetUpdateEnd(key);
    f.links = [firmwareLink, signatureLink];
    f.downloads = {};
    f.phase = 'downloading';
    f.percent = 0;
    for (const link of f.links) {
      const answer = await request('startFileDownload', link);
      if (isError(answer)) {
        f.phase = null;
        return finish(key, false, errorWords(answer, 'error.download'), answer);
      }
      f.downloads[link] = { state: 'Downloading', progressPercentage: 0 };
    }
    render();
    pollDownloads(key, thenInstall);
  }

  async function pollDownloads(key, thenInstall) {
    const f = flow(key);
    clearTimeout(f.downloadPoll);
    if (f.phase !== 'downloading') return;
    let running = false;
    let total = 0;
    for (const link of f.links) {
      const answer = await request('getFileDownloadStatus', link);
      // A failed fetch is about the link's server, which need not be the update server.
      if (isError(answer)) return finish(key, false, errorWords(answer, 'error.download'), answer);
      f.downloads[link] = answer;
      total += Number(answer.progressPercentage) || 0;
      if (answer.state === 'Downloading') running = true;
      else if (answer.state !== 'Done') return finish(key, false, t('firmware.downloadFailed'));
    }
    f.percent = Math.round(total / f.links.length);
    render();
    if (running) {
      f.downloadPoll = setTimeout(function () { pollDownloads(key, thenInstall); }, POLL_MS);
      return;
    }
    const paths = f.links.map(function (link) { return f.downloads[link].pathToFile; });
    f.phase = 'reading';
    render();
    const info = await request('firmwareInfo', paths[0]);
    if (isError(info)) return finish(key, false, errorWords(info), info);
    f.path = paths[0];
    f.signature = paths[1];
    f.info = info;
    if (thenInstall) return install(key, paths[0], paths[1]);
    f.phase = null;
    render();
  }

  async function cancelDownload(key) {
    const f = flow(key);
    clearTimeout(f.downloadPoll);
    const links = f.links.length ? f.links : [draftedValue('download-firmware-link', ''), draftedValue('download-signature-link', '')].filter(Boolean);
    for (const link of links) failed('error.download', await request('cancelFileDownload', link));
    f.downloads = null;
    f.links = [];
    if (f.phase === 'downloading') f.phase = null;
    f.result = { ok: false, stopped: true, text: t('firmware.stopped') };
    render();
  }

  function progressPart(key) {
    const f = flow(key);
    const running = !!f.phase;
    const phaseText = f.phase ? t('firmware.phase.' + f.phase) : '';
    return h('div', { id: 'firmware-progress-area' },
      running || (f.result && !f.result.file) ? h('progress', { id: 'firmware-progress', max: '100', value: String(f.result && f.result.ok ? 100 : f.percent || 0) }) : null,
      running ? h('span', { id: 'firmware-percent', text: ' ' + (f.percent || 0) + ' %' }) : null,
      running ? h('p', { id: 'firmware-status', class: 'phase', text: phaseText }) :
        (f.result ? h('p', { id: 'firmware-status', class: 'result ' + (f.result.ok ? 'success' : 'error') }, f.result.text,
          f.result.detail ? h('span', { class: 'detail', text: t('error.detail', f.result.detail) }) : null) : null),
      running ? button('stop-firmware-update', t('firmware.stop'), function () {
        if (f.phase === 'downloading') cancelDownload(key); else stopFirmwareUpdate(key);
      }) : null);
  }

  function firmwareView() {
    const key = firmwareKey();
    if (!key) return h('section', { id: 'firmware' }, h('h2', { text: t('firmware.title') }), h('p', { text: t('firmware.noBase') }));
    firmwareShown = key;
    const f = flow(key);
    const d = state.device[key] || findDevice(key);
    const busy = !!f.phase;
    const gone = isGone(key);
    const info = f.info;
    const offers = offersOf(d);
    const pathId = 'firmware-path';
    // The selector names the base shown, also one the list does not have (while its update
    // runs, or before the list is read).
    const choices = listed(key) ? state.devices : state.devices.concat([d || { deviceId: { key: key } }]);
    return h('section', { id: 'firmware' }, h('h2', { text: t('firmware.title') }),
      h('label', {}, t('firmware.base') + ' ',
        h('select', { id: 'firmware-device', disabled: busy, onchange: function (e) { location.hash = '#/firmware-update/' + encodeURIComponent(e.target.value); } },
          choices.map(function (x) {
            const k = keyOf(x);
            const away = isGone(k) ? ' (' + t('state.disconnected') + ')' : '';
            return h('option', { value: k, text: (x.modelNameFP || k) + ' — ' + ((x.deviceId && x.deviceId.serialNumber) || k) + away, selected: k === key ? 'selected' : null });
          }))),
      d ? h('p', { id: 'firmware-current', class: 'hint', text: d.firmwareVersionPP ? t('firmware.current', d.firmwareVersionFP || t('common.none'), d.firmwareVersionPP)
        : t('firmware.currentBase', d.firmwareVersionFP || t('common.none')) }) : null,
      progressPart(key),

      h('div', { class: 'steps' }, h('h3', { text: t('firmware.fromServer') }),
        button('check-server-firmware', t('firmware.check'), function () { checkServer(key); }, null, busy || gone || f.checking),
        f.checking ? h('span', { class: 'hint', text: t('firmware.checking') }) : null,
        offers.length || f.checked ? h('ul', { id: 'firmware-offers', class: 'plain' }, offers.length ? offers.map(function (o) {
          return h('li', { 'data-part': o.part, 'data-link': o.link }, t(o.part === 'FP' ? 'firmware.offerBase' : 'firmware.offerHeadset', o.version) + ' ',
            button('install-offer-' + o.part, t('firmware.install'), function () { download(key, o.link, o.link + '.sig', true); }, 'primary', busy || gone));
        }) : h('li', { text: t('firmware.upToDate') })) : null),

      h('div', { class: 'steps' }, h('h3', { text: t('firmware.fromFile') }),
        button('choose-firmware', t('firmware.choose'), function () { chooseFirmwareFile(key); }, null, busy),
        h('div', {}, h('label', { for: pathId, text: t('firmware.path') + ' ' }),
          h('input', { id: pathId, class: 'path', value: draftedValue(pathId, f.path), draft: true, 'data-draft': '', disabled: busy,
            onchange: function (e) { delete state.drafts[pathId]; readFirmwareFile(key, e.target.value.trim()); } })),
        info ? h('div', { id: 'firmware-info' },
          field(t('firmware.fileModelLabel'), info.modelName || info.deviceIdentifier, 'firmware-model'),
          field(t('firmware.fileVersion'), info.buildTime ? (d && d.firmwareVersionFP ?
            t('firmware.fileVersionBeside', info.buildTime, firmwareText(d.firmwareVersionFP, d.firmwareBuildDateFP)) : info.buildTime) : null, 'firmware-built'),
          field(t('firmware.fileLabel'), t('firmware.fileName', info.fileName || '', info.fileSize || 0))) : null,
        h('div', {}, h('label', { for: 'firmware-signature', text: t('firmware.signature') + ' ' }),
          h('input', { id: 'firmware-signature', class: 'path', value: draftedValue('firmware-signature', f.signature), draft: true, 'data-draft': '', disabled: busy,
            onchange: function (e) { delete state.drafts['firmware-signature']; f.signature = e.target.value.trim(); f.signatureTyped = true; } })),
        // Whether the signature file is where the field names it, as the file's read found it.
        info && !f.signatureTyped && typeof info.signatureFound === 'boolean' ?
          h('p', { id: 'firmware-signature-hint', class: 'hint', text: t(info.signatureFound ? 'firmware.signatureHint' : 'firmware.noSignatureBeside') }) : null,
        button('install-file', t('firmware.install'), function () { install(key, f.path, f.signature); }, 'primary', busy || gone || !info),

        h('details', { id: 'firmware-advanced' }, h('summary', { text: t('firmware.advanced') }),
          h('label', {}, t('firmware.firmwareLink') + ' ', h('input', { id: 'download-firmware-link', class: 'path', draft: true, 'data-draft': '', value: draftedValue('download-firmware-link', '') })),
          h('label', {}, t('firmware.signatureLink') + ' ', h('input', { id: 'download-signature-link', class: 'path', draft: true, 'data-draft': '', value: draftedValue('download-signature-link', '') })),
          button('start-download', t('firmware.download'), function () {
            download(key, draftedValue('download-firmware-link', '').trim(), draftedValue('download-signature-link', '').trim(), false);
          }, null, busy),
          button('cancel-download', t('firmware.cancelDownload'), function () { cancelDownload(key); }))));
  }

  // ---- application settings ---------------------------------------------------------------------

  async function loadApplicationSettings() {
    const settings = await newest('getApplicationSettings', 'getApplicationSettings');
    if (settings === undefined || failed('error.appSettings', settings)) return;
    state.appSettings = settings || {};
    render();
  }

  function appValue(name) {
    return name in state.appEdits ? state.appEdits[name] : state.appSettings[name];
  }
  function appEdit(name, value) {
    if (JSON.stringify(value) === JSON.stringify(state.appSettings[name])) delete state.appEdits[name];
    else state.appEdits[name] = value;
  }

  // The address fields: their control, their setting and their label.
  const ADDRESS_FIELDS = [['app-server', 'serverBaseURI', 'app.server'], ['app-feed', 'toolUpdatesURI', 'app.feed']];
  // The settings of the last Save that were not taken (name -> true), marked in the form.
  let appRefused = {};

  async function saveApplicationSettings() {
    for (const [id, name] of ADDRESS_FIELDS) {
      if (Object.prototype.hasOwnProperty.call(state.drafts, id)) appEdit(name, state.drafts[id].trim() || null);
    }
    // Only what the user changed: a value changed meanwhile elsewhere (the tray's menu) stays.
    const changes = Object.assign({}, state.appEdits);
    const names = Object.keys(changes);
    if (!names.length) return success(t('device.noChanges'));
    // The application takes the settings of one Save all or none: refused together,
    // each is saved by itself, so that one refused value (an address left in a field)
    // does not hold back the others.
    let answer = await request('updateApplicationSettings', JSON.stringify(changes));
    const refused = {};
    if (isError(answer) && names.length > 1) {
      answer = null;
      for (const name of names) {
        const one = {};
        one[name] = changes[name];
        const alone = await request('updateApplicationSettings', JSON.stringify(one));
        if (isError(alone)) { refused[name] = true; answer = alone; }
      }
    } else if (isError(answer)) {
      refused[names[0]] = true;
    }
    await loadApplicationSettings();
    const notTaken = names.filter(function (name) {
      return refused[name] || JSON.stringify(state.appSettings[name]) !== JSON.stringify(changes[name]);
    });
    // What was taken is no edit any more; a refused value stays in its field to be corrected.
    appRefused = {};
    for (const name of names) {
      if (notTaken.indexOf(name) >= 0) { appRefused[name] = true; continue; }
      delete state.appEdits[name];
      for (const f of ADDRESS_FIELDS) if (f[1] === name) delete state.drafts[f[0]];
    }
    render();
    if (!notTaken.length) return success(t('app.saved'));
    const addresses = ADDRESS_FIELDS.filter(function (f) { return appRefused[f[1]]; }).map(function (f) { return t(f[2]); });
    let text = addresses.length === 2 ? t('app.badAddresses', addresses[0], addresses[1]) :
      addresses.length === 1 ? t('app.badAddress', addresses[0]) : t('common.failed', t('error.saveAppSettings'), t('error.saveAppSettings.ERROR_UNKNOWN'));
    if (notTaken.length < names.length) text += ' ' + t('app.otherSaved');
    problem(text, isError(answer) ? errorWords(answer).detail : null);
  }

  async function switchSoftphone(enabled) {
    const answer = await request('updateSoftphoneState', [SOFTPHONE, enabled]);
    if (failed('error.softphone', answer)) return;
    success(t(enabled ? 'app.softphoneOn' : 'app.softphoneOff'));
    await loadApplicationSettings();
  }

  async function checkApplicationUpdate() {
    if (!state.appSettings.toolUpdatesURI) return problem(t('app.noFeed'));
    const answer = await request('checkApplicationUpdate');
    if (!failed('error.checkApp', answer)) success(t('app.checking'));
  }

  async function loadLicences() {
    const licences = await request('getThirdPartyLicenses');
    if (failed('error.licences', licences)) return;
    state.licences = Array.isArray(licences) ? licences : [];
    render();
  }

  async function openLink(url) {
    const answer = await request('openUrl', url);
    if (isError(answer)) problem(t('app.cannotOpen'), answer.apiErrorType);
  }

  function applicationSettingsView() {
    const s = state.appSettings;
    const interval = appValue('updateTimeInterval');
    return h('section', { id: 'application-settings' }, h('h2', { text: t('app.titleSettings') }),
      h('fieldset', {},
        h('label', {}, t('app.interval') + ' ', h('select', { id: 'app-interval', onchange: function (e) { appEdit('updateTimeInterval', Number(e.target.value)); } },
          INTERVALS.map(function (i) { return h('option', { value: String(i), text: t('app.interval.' + i), selected: i === interval ? 'selected' : null }); }))),
        h('label', {}, h('input', { id: 'app-menu-bar', type: 'checkbox', checked: appValue('showsInMenuBar') !== false,
          onchange: function (e) { appEdit('showsInMenuBar', e.target.checked); } }), ' ' + t('app.menuBar')),
        h('label', {}, t('app.server') + ' ', h('input', { id: 'app-server', class: 'path' + (appRefused.serverBaseURI ? ' refused' : ''), draft: true, 'data-draft': '', value: draftedValue('app-server', s.serverBaseURI || '') })),
        h('label', {}, t('app.feed') + ' ', h('input', { id: 'app-feed', class: 'path' + (appRefused.toolUpdatesURI ? ' refused' : ''), draft: true, 'data-draft': '', value: draftedValue('app-feed', s.toolUpdatesURI || '') })),
        button('save-app-settings', t('app.save'), saveApplicationSettings, 'primary')),
      h('h3', { text: t('app.softphone') }),
      h('label', {}, h('input', { id: 'softphone-enabled', type: 'checkbox', checked: !!s.isAvayaEquinoxEnabled,
        onchange: function (e) { switchSoftphone(e.target.checked); } }), ' ' + SOFTPHONE),
      field(t('app.softphoneConnected'), s.isAvayaEquinoxConnected ? t('common.yes') : t('common.no'), 'softphone-connected'),
      field(t('app.teamsConnected'), s.isMSTeamsConnected ? t('common.yes') : t('common.no'), 'teams-connected'),
      h('h3', { text: t('app.updates') }),
      field(t('app.version'), s.appVersion, 'app-version'),
      field(t('app.newVersion'), s.newApplicationVersion || t('app.noNewVersion'), 'new-version'),
      button('check-app-update', t('app.checkUpdate'), checkApplicationUpdate),
      h('h3', { text: t('app.licences') }),
      button('show-licences', t('app.showLicences'), loadLicences),
      h('ul', { id: 'licences', class: 'plain' }, state.licences.map(function (l) {
        return h('li', {}, (l.name || '') + (l.version ? ' ' + l.version : '') + ' (' + (l.license || '') + ') ',
          l.homepage || l.url ? button('', t('app.website'), function () { openLink(l.homepage || l.url); }) : null);
      })),
      button('open-support', t('app.support'), function () { openLink('https://support.korvel.example/'); }),
      h('footer', { class: 'view-footer' }, h('a', { id: 'nav-diagnostics', href: '#/diagnostics', text: t('app.diagnostics') })));
  }

  // ---- diagnostics --------------------------------------------------------------------------------

  async function callCommand(name) {
    const key = document.getElementById('call-device').value;
    const call = Number(draftedValue('call-identifier', '1'));
    const answer = await request(name, [key, call]);
    if (!failed('error.command', answer)) success(t('diag.sent', t('diag.' + name), deviceName(key)));
  }

  async function lookUpFriendlyName() {
    const name = draftedValue('friendly-name', '');
    const answer = await newest('serialKeyFromFriendlyName', 'serialKeyFromFriendlyName', name);
    if (answer === undefined || failed('error.lookup', answer)) return;
    // No base of that name answers nothing: said, rather than an empty result.
    state.lookup = answer && answer.key ? answer : { notFound: name };
    render();
  }

  function diagnosticsView() {
    const keys = state.devicesLite.map(keyOf);
    return h('section', { id: 'diagnostics' }, h('h2', { text: t('diag.title') }),
      h('p', { class: 'hint', text: t('diag.intro') }),
      h('label', {}, t('diag.device') + ' ', h('select', { id: 'call-device' },
        state.devicesLite.map(function (d) { return h('option', { value: keyOf(d), text: (d.modelName || '') + ' — ' + keyOf(d) }); }))),
      h('label', {}, t('diag.call') + ' ', h('input', { id: 'call-identifier', type: 'number', min: '0', draft: true, 'data-draft': '', value: draftedValue('call-identifier', '1') })),
      h('div', {}, CALL_COMMANDS.map(function (c) { return button('call-' + c, t('diag.' + c), function () { callCommand(c); }, null, !keys.length); })),
      h('h3', { text: t('diag.lookup') }),
      h('input', { id: 'friendly-name', draft: true, 'data-draft': '', value: draftedValue('friendly-name', '') }),
      button('look-up', t('diag.lookupDo'), lookUpFriendlyName),
      field(t('diag.found'), lookupText(state.lookup), 'look-up-result'));
  }

  function lookupText(lookup) {
    if (!lookup) return '';
    if (lookup.notFound !== undefined) return t('diag.notFound', lookup.notFound);
    const d = state.devicesLite.find(function (x) { return keyOf(x) === lookup.key; });
    return d ? t('diag.foundBase', d.modelName || '', (d.deviceId && d.deviceId.serialNumber) || lookup.key) : lookup.key;
  }

  // ---- closing ------------------------------------------------------------------------------------

  function askToClose() {
    // Only an update that runs goes on without the window.
    const updating = Object.keys(state.updating).length > 0 || Object.keys(state.firmware).some(firmwareRunning);
    const keep = function () {
      closeDialog();
      writeLog('info', 'Closing cancelled by the user');
    };
    openDialog([h('p', { id: 'close-question', text: t(updating ? 'close.askUpdating' : 'close.ask') }),
      button('close-confirm', t('close.do'), async function () {
        closeDialog();
        failed('error.close', await request('closeApplication'));
      }, 'primary'),
      button('close-cancel', t('close.keep'), keep)], 'close-cancel', keep);
  }

  // ---- dialogs ------------------------------------------------------------------------------------

  // A dialog is modal: it takes the focus (on its safe choice), the page behind takes
  // no clicks or keys while it is open, and Escape closes it as its cancel button does.
  let dialogCancel = null;
  function openDialog(children, focusId, onCancel) {
    const dialog = document.getElementById('dialog');
    dialog.replaceChildren.apply(dialog, children);
    dialogCancel = onCancel || null;
    dialog.hidden = false;
    if (!dialog.open) dialog.showModal();
    const el = document.getElementById(focusId);
    if (el) el.focus();
  }
  function closeDialog() {
    const dialog = document.getElementById('dialog');
    dialogCancel = null;
    if (dialog.open) dialog.close();
    dialog.hidden = true;
  }
  document.getElementById('dialog').addEventListener('cancel', function (e) {
    e.preventDefault();
    const cancel = dialogCancel;
    closeDialog();
    if (cancel) cancel();
  });

  // ---- drawing --------------------------------------------------------------------------------------

  // What a drawing of the view shows: its markup and the state of its controls (the
  // properties the markup does not hold). Two drawings alike show the same.
  function drawingOf(content) {
    const controls = Array.from(content.querySelectorAll('input, select, textarea, progress')).map(function (el) {
      return [el.id, el.value, el.checked, el.disabled].join('\u0001');
    });
    // An open list is the user's, not the view's.
    return content.outerHTML.replace(/(<details[^>]*?) open=""/g, '$1') + '\u0002' + controls.join('\u0002');
  }
  // The drawing now in the view.
  let drawn = null;
  let redrawing = false;
  for (const name of ['change', 'blur', 'focusout']) {
    document.addEventListener(name, function (e) { if (redrawing) e.stopImmediatePropagation(); }, true);
  }
  // The control a redraw took the focus from while it was not drawn ({id, selection}).
  let lostFocus = null;
  document.addEventListener('focusin', function () { if (!redrawing) lostFocus = null; }, true);
  document.addEventListener('mousedown', function () { lostFocus = null; }, true);
  // The lists opened (<details> by id): they stay open through every redraw.
  const openDetails = new Set();
  document.addEventListener('toggle', function (e) {
    const d = e.target;
    if (!d || d.tagName !== 'DETAILS' || !d.id || redrawing) return;
    if (d.open) openDetails.add(d.id); else openDetails.delete(d.id);
  }, true);

  function render() {
    const view = document.getElementById('view');
    const r = route();
    let content;
    firmwareShown = null;
    switch (r.page) {
      case 'device': content = deviceView(r.key); break;
      case 'firmware-update': content = firmwareView(); break;
      case 'application-settings': content = applicationSettingsView(); break;
      case 'diagnostics': content = diagnosticsView(); break;
      default: content = devicesView(); break;
    }
    // A view that would show the same stays as it is: the control in use keeps its
    // focus, caret and what was typed into it.
    const drawing = drawingOf(content);
    const same = drawing === drawn && !!view.firstChild;
    drawn = drawing;
    // The control being used keeps its focus and caret across the redraw; one that an
    // earlier redraw took away (its base gone for a while) gets them back when it is
    // drawn again, unless the user has gone on elsewhere.
    const active = document.activeElement;
    let focused = active && active.id && view.contains(active) ? active.id : null;
    let selection = focused && typeof active.selectionStart === 'number' ? [active.selectionStart, active.selectionEnd] : null;
    if (!focused && lostFocus && (!active || active === document.body)) {
      focused = lostFocus.id;
      selection = lostFocus.selection;
    }
    // A list opened or closed just now is told by its "toggle" event only later.
    for (const d of view.querySelectorAll('details[id]')) { if (d.open) openDetails.add(d.id); else openDetails.delete(d.id); }
    if (!same) {
      // The control in use leaves the page with its focus: the browser may call that a
      // change of it, which it is not.
      redrawing = true;
      try { view.replaceChildren(content); } finally { redrawing = false; }
    }
    for (const d of view.querySelectorAll('details[id]')) d.open = openDetails.has(d.id);
    if (focused) {
      const el = document.getElementById(focused);
      if (el && view.contains(el)) el.focus();
      if (el && document.activeElement === el) {
        lostFocus = null;
        if (selection && typeof el.setSelectionRange === 'function') {
          try { el.setSelectionRange(selection[0], selection[1]); } catch (e) { /* not a text control */ }
        }
      } else {
        lostFocus = { id: focused, selection: selection };
      }
    }
    for (const a of document.querySelectorAll('nav a')) {
      a.classList.toggle('current', a.getAttribute('href').slice(2).split('/')[0] === (r.page === 'device' ? 'devices' : r.page));
    }
    drawMessage();
  }

  async function onRoute() {
    clearMessagesOnLeaving();
    const r = route();
    render();
    if (r.page === 'device' && r.key) {
      loadDevice(r.key);
      loadSettings(r.key);
    } else if (r.page === 'application-settings' || r.page === 'firmware-update') {
      loadApplicationSettings();
      if (r.page === 'firmware-update' && firmwareKey()) loadDevice(firmwareKey());
    } else if (r.page === 'diagnostics') {
      loadDevicesLite();
    }
  }

  // ---- events from the application -----------------------------------------------------------------

  function handle(name, handler) {
    bridge.registerHandler(name, function (data, respond) {
      writeLog('info', 'Event ' + name + (typeof data === 'string' ? ' for ' + data : ''));
      handler(data);
      respond(null);
    });
  }

  function isShown(key) {
    const r = route();
    if (r.page === 'device') return r.key === key;
    return r.page === 'firmware-update' && firmwareKey() === key;
  }

  handle('addDevice', function (key) {
    clearTimeout(restarting[key]);
    delete restarting[key];
    delete state.disconnected[key];
    delete state.disconnectedAt[key];
    baseIsBack(key);
    baseBackDuringUpdate(key);
    failureAfterReplug(key);
    loadDevices();
  });
  handle('removeDevice', function (key) {
    const updateRestart = updateUnderWay(key);
    // Greyed out at once, with a notice at the top; the next list drops it.
    state.disconnected[key] = true;
    state.disconnectedAt[key] = latestRequest.getDevices || 0;
    delete state.updating[key];
    if (state.firmware[key]) state.firmware[key].cameBack = false;
    if (state.devicesLite.length) state.devicesLite = state.devicesLite.filter(function (d) { return keyOf(d) !== key; });
    delete state.silent[key];
    if (key in restarting) success(t('device.restarting'));
    else if (updateRestart) {
      const notice = t('firmware.baseRestarting', baseName(key));
      writeLog('info', notice);
      showMessage('notice', notice);
      appMessage.updateRestart = true;
    } else {
      // An unplug is no fault: shown as a problem, logged as what it is.
      const notice = t('devices.disconnectedNotice', baseName(key));
      writeLog('info', notice);
      showMessage('error', notice);
    }
    appMessage.about = key;
    render();
  });
  handle('refreshDevices', function () { loadDevices(); });
  handle('refreshDeviceSettings', function (key) {
    if (isShown(key)) { loadSettings(key); loadDevice(key); }
  });
  handle('refreshDevicesAndSettings', function (key) {
    loadDevices();
    if (isShown(key)) { loadDevice(key); loadSettings(key); }
  });
  bridge.registerHandler('deviceStatusDidChange', function (event, respond) {
    const key = event && event.deviceId ? event.deviceId.key : '';
    writeLog('info', 'Event deviceStatusDidChange for ' + key);
    state.deviceStatus[key] = event ? event.usbStatus : null;
    render();
    respond(null);
  });
  bridge.registerHandler('refreshApplicationSettings', function (settings, respond) {
    writeLog('info', 'Event refreshApplicationSettings');
    if (settings && typeof settings === 'object') {
      state.appSettings = settings;
      // A value the user had not changed follows the new settings.
      for (const name of Object.keys(state.appEdits)) if (JSON.stringify(state.appEdits[name]) === JSON.stringify(settings[name])) delete state.appEdits[name];
    }
    render();
    respond(null);
  });
  bridge.registerHandler('confirmApplicationClosing', function (data, respond) {
    writeLog('info', 'Event confirmApplicationClosing');
    askToClose();
    respond(null);
  });

  // Settings changed elsewhere (the tray's menu) while the window was in the background.
  window.addEventListener('focus', function () { loadApplicationSettings(); });
  document.addEventListener('visibilitychange', function () { if (!document.hidden) loadApplicationSettings(); });

  for (const el of document.querySelectorAll('[data-string]')) el.textContent = t(el.getAttribute('data-string'));
  // The message sticks just below the header, whatever height the header takes.
  const header = document.querySelector('header');
  const placeMessage = function () { document.documentElement.style.setProperty('--header-height', header.offsetHeight + 'px'); };
  placeMessage();
  new ResizeObserver(placeMessage).observe(header);
  document.title = t('app.title');
  window.addEventListener('hashchange', onRoute);
  document.getElementById('nav-refresh').addEventListener('click', function () {
    loadDevices();
    const r = route();
    if (r.page === 'device' && r.key) { loadDevice(r.key); loadSettings(r.key); }
  });
  loadDevices();
  loadApplicationSettings();
  onRoute();
})();
