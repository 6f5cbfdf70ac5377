// The page's one store: everything the page knows, and the transitions that change
// it. Every other file of the page keeps nothing of its own: a view is drawn from
// the store alone, and an answer or event changes the store through the functions
// here (or the update's state machine, update.js) and then redraws.
//
//   store.app          the application: its helper, its device service, its
//                      settings, the checks that run, its message
//   store.list         the bases as the newest list answered them (Device JSON)
//   store.bases[key]   one record per base, made when the base is first met
//   store.view         what the drawing keeps between redraws (typed text, focus)
//   store.requests     request counters: which answer is the newest
'use strict';

(function (K) {
  const store = {
    app: {
      helper: 'running',        // 'running' | 'stopped' (a request said it is not running)
      serviceRestarted: false,  // a helper or device service stopped: its notice goes with the next list
      listRead: false,          // a list was answered
      listBusy: false,          // the newest list was answered busy (a firmware update runs)
      busyRetry: null,          // the timer asking again for a list the service answered busy
      settings: {},             // the application's settings (serverBaseURI: the update server is set)
      edits: {},                // name -> value changed by the user, not yet saved
      refused: {},              // name -> true: not taken by the last Save
      checks: {},               // what -> true while that check runs ('app', 'firmware', 'config')
      saving: false,            // the application's settings are being saved
      licences: [],
      lookup: null,
      lite: [],                 // the short forms of the bases (diagnostics)
      message: null,            // see messages.js
    },
    list: [],
    bases: {},
    view: {
      drafts: {},               // control id -> what the user typed
      drawn: null,              // the drawing now in the view
      drawnMessage: null,
      redrawing: false,
      lostFocus: null,          // {id, selection} a redraw took the focus from
      openDetails: new Set(),   // <details> ids the user opened
      dialogCancel: null,
      firmwareShown: null,      // the base the firmware view showed when last drawn
    },
    requests: { sent: 0, newest: {}, messages: 0 },
  };
  K.store = store;

  // ---- records -------------------------------------------------------------------------

  // A base's record:
  //   presence   'listed' (the list has it), 'gone' (unplugged, or the list lost it),
  //              'restarting' (told to restart, away), 'inserted' (plugged in while
  //              the service answers lists busy: known from its insert event only)
  //   goneAt     the number of the newest list request when it was unplugged: a list
  //              asked before that still names it
  //   silentSince  null while it answers; else the number of requests sent when it
  //              was found not answering (an answer to a later one clears it) and
  //              silentAt, the time it was found so
  //   status     the USB status of its last status event (null: none since the list),
  //              statusAt the number of requests sent when it came
  //   busy       the service answered a list busy while this base updates
  //   device, registrations, settings, edits, refused: what was read and typed
  //   update     its firmware update (update.js), null before the first
  //   doing      what runs on it now: what ('saving' | 'resetting' | 'clearing' |
  //              'restarting') -> {request: number}, until its answer
  //   restartAsked  the timer of a restart asked for (it leaves and comes back)
  //   message    its message (messages.js), null for none
  function base(key) {
    if (!store.bases[key]) {
      store.bases[key] = {
        key: key, presence: 'listed', goneAt: 0, silentSince: null, silentAt: null, status: null, statusAt: 0, busy: false,
        device: null, registrations: null, settings: null, settingsUnread: false, edits: {}, refused: {},
        update: null, doing: {}, restartAsked: null, message: null,
      };
    }
    return store.bases[key];
  }
  K.base = base;
  K.baseIfKnown = function (key) { return store.bases[key] || null; };

  K.keyOf = function (record) { return record && record.deviceId ? record.deviceId.key : ''; };

  // ---- queries ---------------------------------------------------------------------------

  K.listed = function (key) {
    return store.list.some(function (d) { return K.keyOf(d) === key; });
  };
  K.findDevice = function (key) {
    const b = store.bases[key];
    return store.list.find(function (d) { return K.keyOf(d) === key; }) || (b && b.device) || null;
  };
  // A base is gone from its unplugging on, and once the list (read with the helper
  // running) no longer has it.
  K.isGone = function (key) {
    const b = store.bases[key];
    if (b && (b.presence === 'gone' || b.presence === 'restarting')) return true;
    if (b && b.presence === 'inserted') return false;
    return store.app.listRead && store.app.helper === 'running' && !K.listed(key);
  };
  K.isSilent = function (key) { const b = store.bases[key]; return !!(b && b.silentSince !== null); };

  // ---- requests --------------------------------------------------------------------------

  K.request = function (name, data) {
    store.requests.sent++;
    return new Promise(function (resolve) {
      if (data === undefined) window.korvelBridge.callHandler(name, resolve);
      else window.korvelBridge.callHandler(name, data, resolve);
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

  K.isError = function (answer) {
    return answer !== null && typeof answer === 'object' && !Array.isArray(answer) && 'apiErrorType' in answer;
  };
  K.writeLog = function (level, text) { window.korvelBridge.callHandler('writeLog', [level, text]); };

  // ---- transitions of a base ---------------------------------------------------------------

  // A list answered: the bases it has are listed; one unplugged after the list was
  // asked stays gone until a list asked after that. `asked` is the number of the list
  // request, `sentBefore` the number of requests sent before it. A list asked after a
  // base's status event or its silence says how it is now: the event's status goes,
  // and a base the list finds well answers.
  K.listAnswered = function (devices, asked, sentBefore) {
    store.list = devices;
    store.app.listRead = true;
    for (const d of devices) {
      const b = base(K.keyOf(d));
      if (b.status !== null && sentBefore >= b.statusAt) b.status = null;
      const category = d.usbStatus && d.usbStatus.category;
      if (category !== 'HidReadError' && category !== 'HidWriteError' && K.baseAnswered(b.key, sentBefore)) K.endBaseMessage(b.key, 'back');
      if (b.presence === 'gone' && b.goneAt >= asked) continue;
      b.presence = 'listed';
    }
    for (const key of Object.keys(store.bases)) {
      const b = store.bases[key];
      if ((b.presence === 'listed' || b.presence === 'inserted') && !K.listed(key)) b.presence = 'gone';
    }
  };

  // Unplugged (or away for a restart): greyed out at once.
  K.baseRemoved = function (key) {
    const b = base(key);
    b.presence = b.restartAsked !== null ? 'restarting' : 'gone';
    b.goneAt = K.newestNumber('getDevices');
    b.busy = false;
    b.silentSince = null;
    b.silentAt = null;
    b.status = null;
    if (store.app.lite.length) store.app.lite = store.app.lite.filter(function (d) { return K.keyOf(d) !== key; });
  };

  // Plugged in (again): back, answering, and what a restart asked for is over.
  K.baseInserted = function (key) {
    const b = base(key);
    clearTimeout(b.restartAsked);
    b.restartAsked = null;
    b.presence = 'listed';
    b.silentSince = null;
    b.silentAt = null;
    b.status = null;
  };

  // The base took no answer in time.
  K.baseSilent = function (key) {
    const b = base(key);
    b.silentSince = store.requests.sent;
    b.silentAt = Date.now();
  };
  // The base answered a request sent as the `sent`th: an answer to a request sent
  // before it was found not answering tells nothing of it now. Answers whether the
  // base was silent until now.
  K.baseAnswered = function (key, sent) {
    const b = store.bases[key];
    if (!b || b.silentSince === null || sent < b.silentSince) return false;
    b.silentSince = null;
    b.silentAt = null;
    return true;
  };

  K.startDoing = function (key, what) {
    const b = base(key);
    const doing = { what: what, request: store.requests.sent + 1 };
    b.doing[what] = doing;
    return doing;
  };
  K.endDoing = function (key, doing) {
    const b = base(key);
    if (b.doing[doing.what] === doing) delete b.doing[doing.what];
  };
  K.doing = function (key, what) { const b = store.bases[key]; return !!(b && b.doing[what]); };
})(window.korvelPage = window.korvelPage || {});
