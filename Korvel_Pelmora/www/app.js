// The application's web page: the connected bases, their settings and maintenance,
// firmware updates, the application's own settings and a diagnostics view. Every
// request and event goes through korvelBridge (bridge.js); every text comes from
// the string table (strings-*.js) and is put in as text, never as markup; the
// settings controls come from the schema the build makes (settings-schema.js).
//
// The page's files, each with one job (index.html loads them in this order):
//   store.js            the store and its transitions
//   messages.js         the messages and their words
//   elements.js         the element helper, dialogs and the focus-keeping redraw
//   update.js           a base's firmware update as a state machine
//   bases.js            reading the bases, and the events about them
//   view-*.js           one file per view
//   app.js              (this file) the routes, the events' wiring and the start
'use strict';

(function (K) {
  const store = K.store;
  const t = K.t;

  // The base whose messages show at the top: the one shown (its page, or the firmware
  // view of it).
  K.shownBase = function () {
    const r = K.route();
    if (r.page === 'device') return r.key;
    return r.page === 'firmware-update' ? K.firmwareKey() || null : null;
  };
  function isShown(key) { return K.shownBase() === key; }

  async function onRoute() {
    K.clearMessagesOnLeaving();
    if (K.route().page !== 'firmware-update') K.leftFirmwareView();
    else if (K.firmwareKey()) K.firmwareViewShows(K.firmwareKey());
    const r = K.route();
    K.render();
    if (r.page === 'device' && r.key) {
      K.loadDevice(r.key);
      K.loadSettings(r.key);
    } else if (r.page === 'application-settings' || r.page === 'firmware-update') {
      K.loadApplicationSettings();
      if (r.page === 'firmware-update' && K.firmwareKey()) K.loadDevice(K.firmwareKey());
    } else if (r.page === 'diagnostics') {
      K.loadDevicesLite();
    }
  }

  // ---- closing ------------------------------------------------------------------------------------

  function askToClose() {
    // Only an update that runs goes on without the window.
    const updating = Object.keys(store.bases).some(function (key) { return store.bases[key].busy || K.firmwareRunning(key); });
    const keep = function () {
      K.closeDialog();
      K.writeLog('info', 'Closing cancelled by the user');
    };
    K.openDialog([K.h('p', { id: 'close-question', text: t(updating ? 'close.askUpdating' : 'close.ask') }),
      K.button('close-confirm', t('close.do'), async function () {
        K.closeDialog();
        K.failed('error.close', await K.request('closeApplication'));
      }, 'primary'),
      K.button('close-cancel', t('close.keep'), keep)], 'close-cancel', keep);
  }

  // ---- events from the application -----------------------------------------------------------------

  const bridge = window.korvelBridge;
  function handle(name, handler) {
    bridge.registerHandler(name, function (data, respond) {
      writeEvent(name, data);
      handler(data);
      respond(null);
    });
  }
  function writeEvent(name, data) {
    if (name === 'deviceStatusDidChange') {
      K.writeLog('info', 'Event deviceStatusDidChange for ' + (data && data.deviceId ? data.deviceId.key : ''));
    } else if (name === 'refreshApplicationSettings' || name === 'confirmApplicationClosing') {
      K.writeLog('info', 'Event ' + name);
    } else {
      K.writeLog('info', 'Event ' + name + (typeof data === 'string' ? ' for ' + data : ''));
    }
  }

  handle('addDevice', K.onAddDevice);
  handle('removeDevice', K.onRemoveDevice);
  handle('refreshDevices', function () { K.loadDevices(); });
  handle('refreshDeviceSettings', function (key) {
    if (isShown(key)) { K.loadSettings(key); K.loadDevice(key); }
  });
  handle('refreshDevicesAndSettings', function (key) {
    K.loadDevices();
    if (isShown(key)) { K.loadDevice(key); K.loadSettings(key); }
  });
  handle('deviceStatusDidChange', K.onDeviceStatus);
  handle('refreshApplicationSettings', K.applicationSettingsChanged);
  handle('confirmApplicationClosing', askToClose);
  handle('deviceServiceRestarted', K.deviceServiceRestarted);
  handle('checkForFirmwareUpdates', K.checkEveryBase);
  handle('configurationCheckDone', K.configurationCheckDone);

  // ---- start -------------------------------------------------------------------------------------

  K.watchDrawing();
  // Settings changed elsewhere (the tray's menu) while the window was in the background.
  window.addEventListener('focus', function () { K.appCheckOver(); K.loadApplicationSettings(); });
  document.addEventListener('visibilitychange', function () { if (!document.hidden) K.loadApplicationSettings(); });

  for (const el of document.querySelectorAll('[data-string]')) el.textContent = t(el.getAttribute('data-string'));
  // The message sticks just below the header, whatever height the header takes.
  const header = document.querySelector('header');
  const placeMessage = function () { document.documentElement.style.setProperty('--header-height', header.offsetHeight + 'px'); };
  placeMessage();
  new ResizeObserver(placeMessage).observe(header);
  document.title = t('app.title');
  window.addEventListener('hashchange', onRoute);
  document.getElementById('nav-refresh').addEventListener('click', function () {
    K.loadDevices();
    const r = K.route();
    if (r.page === 'device' && r.key) { K.loadDevice(r.key); K.loadSettings(r.key); }
  });
  K.loadDevices();
  K.loadApplicationSettings();
  onRoute();
})(window.korvelPage = window.korvelPage || {});
