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

  async function onRoute() {
    K.routeChanged();
    const r = K.route();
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

  K.startHelper = async function () {
    const answer = await K.request('startHelper');
    if (K.failed('helper.starting', answer)) return;
    K.showMessage('success', t('helper.starting'), null, { ends: 'helper' });
  };

  // ---- closing ------------------------------------------------------------------------------------

  function askToClose() {
    // Only an update that runs goes on without the window.
    const updating = Object.keys(store.bases).some(K.isUpdating);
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
  // A message of a base's configuration: the base answers.
  handle('refreshDeviceSettings', function (key) {
    K.baseSpoke(key);
    if (K.shownBase() === key) { K.loadSettings(key); K.loadDevice(key); }
  });
  handle('refreshDevicesAndSettings', function (key) {
    K.baseSpoke(key);
    K.loadDevices();
    if (K.shownBase() === key) { K.loadDevice(key); K.loadSettings(key); }
  });
  handle('deviceStatusDidChange', K.onDeviceStatus);
  handle('refreshApplicationSettings', K.applicationSettingsChanged);
  handle('confirmApplicationClosing', askToClose);
  handle('deviceServiceRestarted', K.deviceServiceRestarted);
  handle('checkForFirmwareUpdates', K.checkEveryBase);
  handle('checkForConfigurationUpdates', K.configurationCheckStarted);
  handle('configurationCheckDone', K.configurationCheckDone);

  // ---- start -------------------------------------------------------------------------------------

  K.watchDrawing();
  // The bridge counts an answer as handled once the drawing it asked for is done.
  bridge.afterDrawing = K.afterDrawing;
  // Settings changed elsewhere (the tray's menu) while the window was in the background.
  window.addEventListener('focus', function () { K.endMessage('appCheck'); K.loadApplicationSettings(); });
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
    const key = K.shownBase();
    if (key) { K.loadDevice(key); if (K.route().page === 'device') K.loadSettings(key); }
  });
  K.loadDevices();
  K.watchList();
  K.loadApplicationSettings();
  onRoute();
})(window.korvelPage = window.korvelPage || {});
