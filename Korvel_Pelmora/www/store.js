// The page's one store: everything the page knows, each fact in one field, and the
// transitions that change it. Only this file and the update's state machine
// (update.js) write the store; the other files send requests and pass what comes
// back (answers, events) to a transition here; the views only read the store.
// After a transition the page asks for a drawing (K.render), which comes once per
// frame however many transitions asked for it.
//
//   store.app          the application: its helper, its settings, the checks that
//                      run, the firmware view's base, its message
//   store.bases[key]   one record per base, made when the base is first met
//   store.requests     the requests sent: which answer is the newest, and which
//                      requests to the device service wait for their answer
'use strict';

(function (K) {
  const BUSY_RETRY_MS = 1500;
  // How long a base that restarts may be away before it is said not to come back.
  K.restartWaitMs = 60000;
  // A base marked not answering is asked again this often while it is shown.
  const RECHECK_MS = 5000;
  // A request the device service has not answered after this long is said at the top.
  const STALL_MS = 4000;

  const store = {
    app: {
      helper: 'running',        // 'running' | 'starting' | 'stopped' (as the newest request that failed for it said)
      listRead: false,          // a list was answered
      busyRetry: null,          // the timer asking again for a list the service answered busy
      recheck: null,            // the timer asking again bases marked not answering
      stall: null,              // the timer that tells of requests the device service keeps waiting
      settings: {},             // the application's settings (serverBaseURI: the update server is set)
      edits: {},                // name -> value changed by the user, not yet saved
      refused: {},              // name -> true: not taken by the last Save
      checks: {},               // what -> true while that check runs ('app', 'firmware', 'config')
      saving: false,            // the application's settings are being saved
      licences: [],
      lookup: null,             // what the last Find found: {keys} or {notFound: name}
      lite: [],                 // the service's short list (diagnostics): whom it sees
      firmwareBase: null,       // the base the firmware view was last about
      firmwareShownFrom: 0,     // the message count when the firmware view began to show that base
      message: null,            // see messages.js
    },
    bases: {},
    requests: { sent: 0, newest: {}, messages: 0, met: 0, ids: 0, waiting: new Map() },
  };
  K.store = store;

  // ---- records -------------------------------------------------------------------------

  // A base's record:
  //   met        when the page first met it: the order of the cards
  //   presence   'here' (plugged in as far as the page knows), 'gone' (unplugged, or
  //              not found when asked), 'restarting' (told to restart, away)
  //   inList     the newest list answered has it
  //   goneAt     the number of the newest list request when it was unplugged: a list
  //              asked before that still names it
  //   silentSince  null while it answers; else the number of requests sent when it
  //              was found not answering (an answer to a later one clears it)
  //   status     the USB status of its last status event (null: none since the list),
  //              statusAt the number of requests sent when it came
  //   device     its record (Device JSON), the newest read of it (by the list or by
  //              itself); deviceAt the number of requests sent before that read
  //   named      {model, serial}: how a busy answer named it (the base that updates)
  //              before its record was read
  //   registrations, settings, edits, refused: what was read and typed;
  //   registrationsUnread, settingsUnread: their newest read failed
  //   update     its firmware update (update.js), null before the first
  //   doing      what runs on it now: what ('saving' | 'resetting' | 'clearing' |
  //              'restarting') -> {request: number}, until its answer
  //   restartAsked  the timer of a restart asked for (it leaves and comes back)
  //   message    its message (messages.js), null for none
  function base(key) {
    if (!store.bases[key]) {
      store.bases[key] = {
        key: key, met: ++store.requests.met, presence: 'here', inList: false, goneAt: 0, silentSince: null,
        status: null, statusAt: 0, device: null, deviceAt: -1, named: null,
        registrations: null, registrationsUnread: false, settings: null, settingsUnread: false, edits: {}, refused: {},
        update: null, doing: {}, restartAsked: null, message: null,
      };
    }
    return store.bases[key];
  }
  K.base = base;
  K.baseIfKnown = function (key) { return store.bases[key] || null; };

  K.keyOf = function (record) { return record && record.deviceId ? record.deviceId.key : ''; };

  // ---- queries ---------------------------------------------------------------------------

  function byMeeting(a, b) { return store.bases[a].met - store.bases[b].met; }
  K.listed = function (key) { const b = store.bases[key]; return !!(b && b.inList); };
  // The keys of the bases the newest list has, in the order the page met them.
  K.listedKeys = function () { return Object.keys(store.bases).filter(K.listed).sort(byMeeting); };
  // The bases the Devices view shows: those the list has (one unplugged since stays
  // greyed out until the next list), those plugged in that the list does not have
  // (plugged in since, or not answering), and the one whose update runs (also while
  // it is off the bus for its restart). Without the helper the page knows none.
  K.shownKeys = function () {
    if (store.app.helper !== 'running') return [];
    return Object.keys(store.bases).filter(function (key) {
      const b = store.bases[key];
      return b.inList || b.presence === 'here' || K.isUpdating(key);
    }).sort(byMeeting);
  };
  K.findDevice = function (key) { const b = store.bases[key]; return b ? b.device : null; };
  K.isGone = function (key) {
    const b = store.bases[key];
    return !!(b && (b.presence === 'gone' || b.presence === 'restarting'));
  };
  K.isSilent = function (key) { const b = store.bases[key]; return !!(b && b.silentSince !== null); };
  // The category of the base's USB status: of its last status event, else of its record.
  K.usbCategory = function (key) {
    const b = store.bases[key];
    const status = (b && b.status) || (b && b.device && b.device.usbStatus);
    return (status && status.category) || null;
  };
  // The base is known not to answer: a request found it so, or its status tells of
  // reads or writes that fail.
  K.answersNot = function (key) {
    const category = K.usbCategory(key);
    return K.isSilent(key) || category === 'HidReadError' || category === 'HidWriteError';
  };
  K.doing = function (key, what) { const b = store.bases[key]; return !!(b && b.doing[what]); };

  // The base whose messages show at the top: the one shown (its page, or the firmware
  // view of it).
  K.shownBase = function () {
    const r = K.route();
    if (r.page === 'device') return r.key;
    return r.page === 'firmware-update' ? K.firmwareKey() || null : null;
  };
  // Whether the view shows the base (its card, its page or its firmware view).
  K.baseShown = function (key) {
    const page = K.route().page;
    if (page === 'devices' || !K.views[page]) return K.shownKeys().indexOf(key) >= 0;
    return K.shownBase() === key;
  };

  // The base the firmware view is about: the one the address names, also once it is
  // gone (greyed out and marked in the selector, with the end of its update) while the
  // page knows it; else the base whose update runs (it drops off the bus while it
  // restarts, or a window opened during its update took it up); else the one the view
  // was last about, or the one the agent asked for, while the list has it; otherwise
  // the first base of the list.
  K.firmwareKey = function () {
    const r = K.route();
    if (!store.app.listRead) return r.key || store.app.firmwareBase || K.updatingBase() || '';
    const shown = K.shownKeys();
    const here = function (key) { return !!key && ((shown.indexOf(key) >= 0 && !!K.findDevice(key)) || K.isUpdating(key)); };
    const known = r.key && store.bases[r.key];
    if (r.key && (here(r.key) || (known && (known.device || known.update)))) return r.key;
    return K.updatingBase() || [store.app.firmwareBase, store.app.settings.selectedDeviceSerial].find(here) || K.listedKeys()[0] || '';
  };

  // ---- requests --------------------------------------------------------------------------

  // The requests the device service answers (through the helper), and what a person
  // waits for while one waits: "wait.NAME" with the base's name where it has one.
  const SERVICE_REQUESTS = {
    getDevices: 'list', getDevicesLite: 'lite', getDevice: 'device', getRegistrations: 'device',
    getSettings: 'settings', voicePromptLanguages: 'settings', phoneNames: 'phones', updateSettings: 'save',
    factoryReset: 'factoryReset', restart: 'restart', clearRegistrations: 'clearRegistrations',
    verifyFirmware: 'verify', startFirmwareUpdate: 'start', getFirmwareUpdateStatus: 'updateState',
    stopFirmwareUpdate: 'stop', firmwareInfo: 'file', getFirmwareFileInfo: 'file', serialKeyFromFriendlyName: 'lookup',
    ringOn: 'call', ringOff: 'call', hookOn: 'call', hookOff: 'call', muteOn: 'call', muteOff: 'call', hold: 'call', unhold: 'call',
  };
  const WITHOUT_BASE = ['list', 'lite', 'phones', 'verify', 'file', 'lookup'];

  K.request = function (name, data) {
    store.requests.sent++;
    const id = ++store.requests.ids;
    const what = SERVICE_REQUESTS[name];
    if (what) {
      const key = WITHOUT_BASE.indexOf(what) >= 0 ? null : typeof data === 'string' ? data : Array.isArray(data) ? data[0] : null;
      store.requests.waiting.set(id, { what: what, key: key, at: Date.now() });
      watchService();
    }
    return new Promise(function (resolve) {
      const answered = function (answer) {
        if (store.requests.waiting.delete(id)) watchService();
        resolve(answer);
      };
      if (data === undefined) window.korvelBridge.callHandler(name, answered);
      else window.korvelBridge.callHandler(name, data, answered);
    });
  };
  // The answer of the newest request of `kind`, or undefined when a newer request
  // of that kind was sent meanwhile (its answer wins).
  K.newest = async function (kind, name, data) {
    const number = (store.requests.newest[kind] || 0) + 1;
    store.requests.newest[kind] = number;
    const answer = await K.request(name, data);
    return store.requests.newest[kind] === number ? answer : undefined;
  };
  K.newestNumber = function (kind) { return store.requests.newest[kind] || 0; };
  K.sentCount = function () { return store.requests.sent; };

  // The requests to the device service that have waited longer than a moment, by the
  // part that keeps them waiting as far as the page knows: the helper while the page
  // knows it not running (stopped, or still starting); a base known not to answer;
  // for a request about another base, that base or the device service (the page
  // cannot tell which); for the others, the device service. One entry per part,
  // helper first, then the device service, then the bases:
  // {who: 'helper' | 'service' | 'base' | 'baseOrService', key (of the base, else
  // null), seconds (the oldest wait), waiting: [{what, key}]}.
  const WAITERS = ['helper', 'service', 'base', 'baseOrService'];
  K.serviceWait = function (now) {
    const parts = [];
    for (const w of store.requests.waiting.values()) {
      if (now - w.at < STALL_MS) continue;
      // A list waits for the bases it meets: one known not to answer is named.
      const silent = !w.key && w.what === 'list' ? K.shownKeys().find(K.answersNot) : null;
      const about = w.key || silent || null;
      const who = store.app.helper !== 'running' ? 'helper' : !about ? 'service' : K.answersNot(about) ? 'base' : 'baseOrService';
      const key = who === 'base' || who === 'baseOrService' ? about : null;
      let part = parts.find(function (p) { return p.who === who && p.key === key; });
      if (!part) parts.push(part = { who: who, key: key, since: w.at, waiting: [] });
      part.since = Math.min(part.since, w.at);
      if (!part.waiting.some(function (o) { return o.what === w.what && o.key === w.key; })) part.waiting.push({ what: w.what, key: w.key });
    }
    parts.sort(function (a, b) { return WAITERS.indexOf(a.who) - WAITERS.indexOf(b.who) || a.since - b.since; });
    return parts.map(function (p) {
      return { who: p.who, key: p.key, seconds: Math.floor((now - p.since) / 1000), waiting: p.waiting };
    });
  };
  // A drawing when the oldest request waiting passes the moment, and each second after.
  function watchService() {
    clearTimeout(store.app.stall);
    store.app.stall = null;
    let oldest = null;
    for (const w of store.requests.waiting.values()) if (oldest === null || w.at < oldest) oldest = w.at;
    K.render();
    if (oldest === null) return;
    const age = Date.now() - oldest;
    store.app.stall = setTimeout(watchService, age < STALL_MS ? STALL_MS - age : 1000 - ((age - STALL_MS) % 1000));
  }
  K.waitsFor = function (what, key) {
    for (const w of store.requests.waiting.values()) if (w.what === what && (key === undefined || w.key === key)) return true;
    return false;
  };

  K.isError = function (answer) {
    return answer !== null && typeof answer === 'object' && !Array.isArray(answer) && 'apiErrorType' in answer;
  };
  // One line each: a detail's lines are joined.
  K.writeLog = function (level, text) { window.korvelBridge.callHandler('writeLog', [level, String(text).replace(/\s*\n\s*/g, ' ')]); };

  // ---- the helper --------------------------------------------------------------------------

  // Without its helper, stopped or still starting, the application reaches no base: no
  // list is known. While it starts the page says so; the bases are read once it runs.
  function helperAway(state) {
    store.app.helper = state;
    for (const key of Object.keys(store.bases)) store.bases[key].inList = false;
    store.app.lite = [];
    K.render();
  }
  K.helperStopped = function () { helperAway('stopped'); };
  K.helperStarting = function () { helperAway('starting'); };
  K.helperRuns = function () {
    if (store.app.helper === 'running') return;
    store.app.helper = 'running';
    const m = store.app.message;
    if (m && (m.serviceRestarted || m.ends === 'helper')) store.app.message = null;
    K.render();
  };

  // ---- the list ------------------------------------------------------------------------------

  // The service answered a list busy: a base updates. The list stays as it was and is
  // asked for again.
  K.listRefused = function () {
    clearTimeout(store.app.busyRetry);
    // The end of an update this page follows reads the list again: no question (and
    // no refusal in the service's log) every moment until then.
    if (!K.followingAnUpdate()) store.app.busyRetry = setTimeout(K.loadDevices, BUSY_RETRY_MS);
    K.render();
  };
  // A busy answer named the base that updates: its name shows until its record is read.
  K.baseNamed = function (key, model, serial) {
    const b = base(key);
    if (typeof serial === 'string' && serial) b.named = { model: typeof model === 'string' ? model : '', serial: serial };
    K.render();
  };

  // A list answered: the bases it has are listed; one unplugged after the list was
  // asked stays gone until a list asked after that. `asked` is the number of the list
  // request, `sentBefore` the number of requests sent before it. A list asked after a
  // base's status event or its silence says how it is now: the event's status goes,
  // and a base the list finds well answers. Answers the keys of the bases plugged in
  // that the list does not have (`missing`: each is to be asked whether it is still
  // there), and of those that answer again by this list (`back`: what could not be
  // read of them is read now).
  K.listAnswered = function (devices, asked, sentBefore) {
    const firmwareBefore = K.route().page === 'firmware-update' && store.app.listRead ? K.firmwareKey() : null;
    K.helperRuns();
    const m = store.app.message;
    if (m && (m.serviceRestarted || m.ends === 'error.loadDevices')) store.app.message = null;
    store.app.listRead = true;
    const had = {};
    const back = [];
    for (const d of devices) {
      const key = K.keyOf(d);
      if (!key) continue;
      had[key] = true;
      const b = base(key);
      deviceRead(b, d, sentBefore);
      if (b.status !== null && sentBefore >= b.statusAt) b.status = null;
      const category = d.usbStatus && d.usbStatus.category;
      if (category !== 'HidReadError' && category !== 'HidWriteError') {
        if (K.isSilent(key)) {
          answersAgain(key, sentBefore);
          if (!K.isSilent(key)) back.push(key);
        }
        // Read well by a list asked after a read of it failed: that failure is over.
        if (b.message && b.message.ends === 'error.loadDevice' && sentBefore >= b.message.sentAt) endBaseMessage(key, 'error.loadDevice');
      }
      if (b.presence === 'gone' && b.goneAt >= asked) continue;
      b.presence = 'here';
    }
    const missing = [];
    for (const key of Object.keys(store.bases)) {
      const b = store.bases[key];
      const wasListed = b.inList;
      b.inList = !!had[key];
      if (b.inList || b.presence !== 'here' || K.isUpdating(key)) continue;
      missing.push(key);
      // Listed before, still plugged in and now left out: the service found it not
      // answering (a base just plugged in is still being read, and is not).
      if (wasListed) K.baseSilent(key, 'left out of the list');
    }
    followFirmwareBase(firmwareBefore);
    K.render();
    return { missing: missing, back: back };
  };

  // The short list (diagnostics): who the service sees. A base it no longer has was
  // unplugged meanwhile.
  K.liteAnswered = function (lite) {
    store.app.lite = lite.filter(function (d) { return !K.isGone(K.keyOf(d)); });
    K.render();
  };

  // ---- one base --------------------------------------------------------------------------------

  // The newest read of a base wins, whichever request made it.
  function deviceRead(b, device, sent) {
    if (sent < b.deviceAt) return;
    b.device = device;
    b.deviceAt = sent;
  }
  K.deviceRead = function (key, device, sent) {
    deviceRead(base(key), device, sent);
    K.render();
  };
  // A registrations read ended: `registrations` read, or null when it failed.
  K.registrationsRead = function (key, registrations) {
    const b = base(key);
    b.registrationsUnread = registrations === null;
    if (registrations !== null) b.registrations = Array.isArray(registrations) ? registrations : [];
    K.render();
  };
  // A settings read ended: `settings` read, or null when it failed.
  K.settingsRead = function (key, settings) {
    const b = base(key);
    b.settingsUnread = settings === null;
    if (settings !== null) b.settings = settings;
    K.render();
  };
  // What a Save found the base took: its settings read back, the edits that it took
  // done, the rest refused.
  K.settingsSaved = function (key, readBack, notTaken) {
    const b = base(key);
    if (readBack) {
      if (!Array.isArray(readBack.voicePromptLanguages) && b.settings) readBack.voicePromptLanguages = b.settings.voicePromptLanguages;
      if (!Array.isArray(readBack.phoneNames) && b.settings) readBack.phoneNames = b.settings.phoneNames;
      b.settings = readBack;
    }
    b.edits = {};
    b.refused = {};
    for (const path of notTaken) b.refused[path] = true;
    K.render();
  };
  // A setting changed on the page: kept until saved, unless it is back to the base's value.
  K.editSetting = function (key, path, value, held) {
    const edits = base(key).edits;
    if (JSON.stringify(value) === JSON.stringify(held)) delete edits[path];
    else edits[path] = value;
    K.render();
  };
  K.revertSettings = function (key) {
    base(key).edits = {};
    K.render();
  };

  // A base the list did not have answered when asked: `answer` is its record or the
  // failure. Not found, it is gone; not answering, it is still there and says so; busy,
  // an update runs (on the base the answer names).
  K.baseAsked = function (key, answer, sent) {
    const b = base(key);
    if (!K.isError(answer)) {
      const wasSilent = b.silentSince !== null;
      K.deviceRead(key, answer, sent);
      K.answered(key, sent);
      return wasSilent && b.silentSince === null;
    }
    if (answer.apiErrorType === 'ERROR_DEVICE_NOT_FOUND') {
      if (b.presence === 'here' && !b.inList) {
        b.presence = 'gone';
        b.goneAt = K.newestNumber('getDevices');
      }
    } else if (answer.apiErrorType === 'ERROR_DEVICE_BUSY') {
      K.busyAnswered(answer);
    } else if (K.notAnswering(answer)) {
      K.baseSilent(key, answer.apiErrorType);
      // The service's own text of it is written for developers: its kind is the detail.
      // Said on the page at each ask; logged once, when the base stops answering.
      showBaseMessage(key, 'error', function () { return K.t('device.silent', K.baseName(key)); }, answer.apiErrorType, 'back');
    } else {
      K.failedFor(key, 'error.loadDevice', answer);
    }
    K.render();
    return false;
  };

  // Unplugged (or away for a restart): greyed out at once.
  K.baseRemoved = function (key) {
    const b = base(key);
    b.presence = b.restartAsked !== null ? 'restarting' : 'gone';
    b.goneAt = K.newestNumber('getDevices');
    silenceEnds(key, 'was unplugged');
    b.status = null;
    if (store.app.lite.length) store.app.lite = store.app.lite.filter(function (d) { return K.keyOf(d) !== key; });
    K.render();
  };

  // Plugged in (again): back, answering, and what a restart asked for is over. The
  // base starts anew: what was said of it before (a failure, a success) goes, but
  // for the end of its firmware update, which stays in sight (update.js).
  K.baseInserted = function (key) {
    const b = base(key);
    const restarted = b.restartAsked !== null && b.presence === 'restarting';
    clearTimeout(b.restartAsked);
    b.restartAsked = null;
    b.presence = 'here';
    silenceEnds(key, 'was plugged in again');
    b.status = null;
    K.messagesOnBack(key);
    if (b.message && b.message.ends !== 'update') b.message = null;
    // Back from the restart asked for: said so, as the restart was.
    if (restarted) showBaseMessage(key, 'success', function () { return K.t('device.back', K.baseName(key)); }, null, null);
    K.render();
  };

  K.statusChanged = function (key, status) {
    const b = base(key);
    b.status = status || null;
    b.statusAt = store.requests.sent;
    const category = status && status.category;
    // A base that tells of itself and tells of no failure answers.
    if (category !== 'HidReadError' && category !== 'HidWriteError') answersAgain(key, store.requests.sent);
    K.render();
  };
  // The base told of itself (a message of its configuration): it answers.
  K.baseSpoke = function (key) {
    if (store.bases[key]) answersAgain(key, store.requests.sent);
  };

  // The base took no answer in time: it is asked again now and then while it is shown.
  // That it does not answer is logged when it starts (`detail`: the failure's kind),
  // and when it ends (silenceEnds), not at each ask.
  K.baseSilent = function (key, detail) {
    const b = base(key);
    if (b.silentSince === null) {
      K.writeLog('warning', 'Base ' + key + ' does not answer' + (detail ? ' (' + detail + ')' : '') +
        '; the page asks it again every few seconds while it is shown');
    }
    b.silentSince = store.requests.sent;
    if (store.app.recheck === null) store.app.recheck = setTimeout(recheckSilentBases, RECHECK_MS);
    K.render();
  };
  function recheckSilentBases() {
    store.app.recheck = null;
    const silent = Object.keys(store.bases).filter(K.isSilent);
    if (!silent.length) return;
    for (const key of silent) if (K.baseShown(key) && !K.waitsFor('device', key)) K.askBase(key);
    store.app.recheck = setTimeout(recheckSilentBases, RECHECK_MS);
  }
  // The base answered a request sent as the `sent`th: an answer to a request sent
  // before it was found not answering tells nothing of it now. Answers whether the
  // base was silent until now.
  K.baseAnswered = function (key, sent) {
    const b = store.bases[key];
    if (!b || b.silentSince === null || sent < b.silentSince) return false;
    silenceEnds(key, 'answers again');
    return true;
  };
  // Not answering is over (`how`: what ended it); logged when the base was not answering.
  function silenceEnds(key, how) {
    const b = base(key);
    if (b.silentSince === null) return;
    b.silentSince = null;
    K.writeLog('info', 'Base ' + key + ' ' + how + ' after it did not answer');
  }
  // Not answering ends, and its notice with it.
  function answersAgain(key, sent) {
    if (K.baseAnswered(key, sent)) endBaseMessage(key, 'back');
    K.render();
  }

  K.startDoing = function (key, what) {
    const b = base(key);
    const doing = { what: what, request: store.requests.sent + 1 };
    b.doing[what] = doing;
    K.render();
    return doing;
  };
  K.endDoing = function (key, doing) {
    const b = base(key);
    if (b.doing[doing.what] === doing) delete b.doing[doing.what];
    K.render();
  };

  // The base took a restart: it leaves and comes back; one that does not come back in
  // time is gone, and that is said.
  K.restartTaken = function (key) {
    const b = base(key);
    clearTimeout(b.restartAsked);
    b.restartAsked = setTimeout(function () {
      b.restartAsked = null;
      if (b.presence === 'restarting') {
        b.presence = 'gone';
        K.baseMessage(key, 'error', function () { return K.t('device.notBack', K.baseName(key), Math.round(K.restartWaitMs / 1000)); });
      }
      K.render();
    }, K.restartWaitMs);
    K.render();
  };

  // ---- messages (their words and drawing: messages.js) -----------------------------------------

  // The application's message.
  K.showMessage = function (kind, text, detail, more) {
    store.app.message = Object.assign(K.textOf(text), { kind: kind, detail: detail, n: ++store.requests.messages }, more || {});
    K.render();
  };
  K.success = function (text) { K.showMessage('success', text); };
  // Advice (what to enter first, what is not set up): no fault, logged as what it is.
  K.notice = function (text) {
    K.writeLog('info', K.textOf(text).text);
    K.showMessage('notice', text);
  };
  K.problem = function (text, detail) {
    K.writeLog('error', K.textOf(text).text + (detail ? ' (' + detail + ')' : ''));
    K.showMessage('error', text, detail);
  };
  K.clearMessage = function () {
    store.app.message = null;
    K.render();
  };
  // The application's message if it is one that `ends` with what is over now.
  K.endMessage = function (ends) {
    const m = store.app.message;
    if (m && m.ends === ends) K.clearMessage();
  };

  // A base's message; a failure is logged too, naming the base by its serial.
  K.baseMessage = function (key, kind, text, detail, ends) {
    const made = showBaseMessage(key, kind, text, detail, ends);
    if (kind === 'error') K.writeLog('error', made.text + ' (base ' + key + (detail ? ', ' + detail : '') + ')');
  };
  function showBaseMessage(key, kind, text, detail, ends) {
    const made = K.textOf(text);
    base(key).message = Object.assign(made, { kind: kind, detail: detail, ends: ends || null, n: ++store.requests.messages,
      sentAt: store.requests.sent });
    K.render();
    return made;
  }
  K.baseSuccess = function (key, text) { K.baseMessage(key, 'success', text); };
  K.baseProblem = function (key, text, detail) { K.baseMessage(key, 'error', text, detail); };
  function endBaseMessage(key, ends) {
    const b = store.bases[key];
    if (b && b.message && (!ends || b.message.ends === ends)) b.message = null;
    K.render();
  }
  K.endBaseMessage = endBaseMessage;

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
    endBaseMessage(key, 'back');
  };

  // Shows a failed request; answers true when `answer` is a failure.
  K.failed = function (what, answer) {
    if (!K.isError(answer)) return false;
    // Not a failure to show: the helper is starting, and the bases are read again
    // once it runs.
    if (answer.apiErrorType === 'ERROR_HELPER_STARTING') {
      K.helperStarting();
      return true;
    }
    const e = K.errorWords(answer, what);
    K.problem(K.t('common.failed', K.t(what), e.words), e.detail);
    // A helper or device service that stopped is started again: its notice goes once
    // the bases are read again, and so does a list that could not be read.
    if (K.applicationFailure(answer)) store.app.message.serviceRestarted = true;
    if (what === 'error.loadDevices') store.app.message.ends = what;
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
      K.baseSilent(key, answer.apiErrorType);
      // The service's own text of it is written for developers: its kind is the detail.
      K.baseMessage(key, 'error', function () { return K.t('device.notAnswering', K.baseName(key)); }, answer.apiErrorType, 'back');
      return true;
    }
    const e = K.errorWords(answer, what);
    // A read that failed says so until the base is back or the same read works.
    const ends = answer.apiErrorType === 'ERROR_DEVICE_NOT_FOUND' ? 'back' : READS.indexOf(what) >= 0 ? what : null;
    K.baseMessage(key, 'error', K.t('common.failed', K.t(what), e.words), e.detail, ends);
    return true;
  };
  const READS = ['error.loadDevice', 'error.loadSettings'];

  // A base answered a request sent at `sent`: a message that waits for the base to be
  // back ends when the request was sent after it (or the base was marked silent), and
  // so does the "Not answering" of its badge.
  K.answered = function (key, sent) {
    const m = K.baseMessageOf(key);
    const after = m && m.ends === 'back' && sent >= m.sentAt;
    if (!K.baseAnswered(key, sent) && !after) return;
    endBaseMessage(key, 'back');
  };
  K.baseMessageOf = function (key) { const b = store.bases[key]; return b ? b.message : null; };

  // ---- the firmware view's base ------------------------------------------------------------

  // The view stays with the base whose update it runs: the address names it.
  K.pinFirmwareBase = function (key) {
    if (K.route().page === 'firmware-update' && K.route().key !== key) history.replaceState(null, '', '#/firmware-update/' + encodeURIComponent(key));
    noteFirmwareView();
  };
  // After a later list: when the base the firmware view showed went away, the view moves to a
  // base that is there and the address names it, so that the selector, the status shown
  // and the buttons stay with that base (also when the other one comes back, which the
  // selector then offers again with its flow as it was).
  function followFirmwareBase(shown) {
    const r = K.route();
    if (r.page === 'firmware-update' && shown && shown === (r.key || store.app.firmwareBase || store.app.settings.selectedDeviceSerial)) {
      const key = K.firmwareKey();
      if (key && key !== shown) history.replaceState(null, '', '#/firmware-update/' + encodeURIComponent(key));
    }
    noteFirmwareView();
  }
  // What the firmware view shows now: its base is the one last used, and the end of
  // that base's update is seen (update.js).
  function noteFirmwareView() {
    if (K.route().page !== 'firmware-update') return;
    const key = K.firmwareKey();
    if (!key) return;
    // A base's messages from before the view showed it are not news about it there.
    if (key !== store.app.firmwareBase) store.app.firmwareShownFrom = store.requests.messages;
    store.app.firmwareBase = key;
    K.firmwareViewShows(key);
  }

  // ---- the route -------------------------------------------------------------------------------

  // Another view: the messages of the last one go (messages.js), an end of an update
  // seen there is no news any more, and the firmware view's base is the one it shows.
  K.routeChanged = function () {
    K.clearMessagesOnLeaving();
    if (K.route().page !== 'firmware-update') K.leftFirmwareView();
    noteFirmwareView();
    K.render();
  };

  // ---- the application -------------------------------------------------------------------------

  K.appSettingsRead = function (settings) {
    store.app.settings = settings && typeof settings === 'object' ? settings : {};
    noteFirmwareView();
    K.render();
  };
  // Settings changed elsewhere (the tray's menu): a value the user had not changed
  // follows them.
  K.appSettingsChanged = function (settings) {
    if (settings && typeof settings === 'object') {
      store.app.settings = settings;
      for (const name of Object.keys(store.app.edits)) {
        if (JSON.stringify(store.app.edits[name]) === JSON.stringify(settings[name])) delete store.app.edits[name];
      }
    }
    K.render();
  };
  K.appEdit = function (name, value) {
    if (JSON.stringify(value) === JSON.stringify(store.app.settings[name])) delete store.app.edits[name];
    else store.app.edits[name] = value;
    K.render();
  };
  K.appSaving = function (saving) {
    store.app.saving = saving;
    K.render();
  };
  // What a Save of the application settings found: what was taken is no edit any
  // more; a refused value stays in its field to be corrected.
  // `unsaved`: names not taken because the settings did not reach the disk: they keep
  // their edit without being marked as refused.
  K.appSaved = function (names, notTaken, unsaved) {
    store.app.refused = {};
    for (const name of names) {
      if (notTaken.indexOf(name) < 0) delete store.app.edits[name];
      else if (!unsaved || unsaved.indexOf(name) < 0) store.app.refused[name] = true;
    }
    K.render();
  };
  K.checkRuns = function (what, runs) {
    if (runs) store.app.checks[what] = true;
    else delete store.app.checks[what];
    K.render();
  };
  K.licencesRead = function (licences) {
    store.app.licences = Array.isArray(licences) ? licences : [];
    K.render();
  };
  K.lookedUp = function (lookup) {
    store.app.lookup = lookup;
    K.render();
  };
})(window.korvelPage = window.korvelPage || {});
