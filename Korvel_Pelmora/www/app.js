// The application's web page: devices, their settings and maintenance, firmware
// updates, call control and the application's own settings. Every request and
// event goes through korvelBridge (bridge.js); everything shown is built with
// text nodes, never from markup the application or a device sent.
'use strict';

(function () {
  const bridge = window.korvelBridge;
  const SOFTPHONE = 'Avaya Equinox® / Avaya IX™ Workplace';
  const INTERVALS = [[0, 'Never'], [1, 'Hourly'], [2, 'Daily'], [3, 'Weekly'], [4, 'Monthly'], [7, 'Testing']];
  const POLL_MS = 500;

  const state = {
    devices: [],
    devicesLite: [],
    device: null,
    deviceStatus: {},
    registrations: [],
    settings: null,
    appSettings: {},
    licences: [],
    firmware: { key: null, path: '', signature: '', info: null, progress: null, status: null, download: null },
    lookup: null,
    message: '',
    // The error payload's message while the application's helper is not running.
    helperStopped: null,
  };
  let firmwarePoll = null;
  let downloadPoll = null;

  // ---- bridge helpers ----------------------------------------------------------------

  function request(name, data) {
    return new Promise(function (resolve) {
      if (data === undefined) bridge.callHandler(name, resolve);
      else bridge.callHandler(name, data, resolve);
    });
  }

  function isError(answer) {
    return answer !== null && typeof answer === 'object' && !Array.isArray(answer) && 'apiErrorType' in answer;
  }

  function writeLog(level, text) {
    bridge.callHandler('writeLog', [level, text]);
  }

  // Shows and logs a failed request; answers true when `answer` is a failure.
  function failed(what, answer, key) {
    if (!isError(answer)) return false;
    const params = Array.isArray(answer.messageParams) ? answer.messageParams.join(', ') : '';
    const text = what + ' failed' + (key ? ' for ' + key : '') + ': ' + answer.apiErrorType +
      (answer.apiErrorMessage ? ' (' + answer.apiErrorMessage + ')' : '') + (params ? ' ' + params : '');
    writeLog('error', text);
    setMessage(text);
    if (answer.apiErrorType === 'ERROR_HELPER_NOT_RUNNING') helperStopped(answer.apiErrorMessage);
    return true;
  }

  // Without its helper the application reaches no device: the list is emptied and
  // the page offers to start the helper.
  function helperStopped(text) {
    state.helperStopped = text || 'the helper is not running';
    state.devices = [];
    state.devicesLite = [];
    render();
  }

  async function startHelper() {
    const answer = await request('startHelper');
    if (failed('Starting the helper', answer)) return;
    state.helperStopped = null;
    setMessage('Starting the helper');
    render();
  }

  function helperView() {
    if (!state.helperStopped) return null;
    return h('div', { id: 'helper-stopped', class: 'field' },
      h('span', { id: 'helper-stopped-message', text: state.helperStopped }), ' ',
      button('start-helper', 'Start the helper', startHelper));
  }

  function setMessage(text) {
    state.message = text;
    const el = document.getElementById('message');
    if (el) el.textContent = text;
  }

  // ---- DOM helpers -------------------------------------------------------------------

  function h(tag, attributes) {
    const el = document.createElement(tag);
    const attrs = attributes || {};
    for (const name of Object.keys(attrs)) {
      const value = attrs[name];
      if (name === 'onclick' || name === 'onchange') el.addEventListener(name.slice(2), value);
      else if (name === 'text') el.textContent = value;
      else if (name === 'checked' || name === 'disabled' || name === 'value') el[name] = value;
      else el.setAttribute(name, value);
    }
    for (let i = 2; i < arguments.length; i++) {
      const child = arguments[i];
      if (child === null || child === undefined || child === false) continue;
      el.appendChild(typeof child === 'string' ? document.createTextNode(child) : child);
    }
    return el;
  }

  function field(label, value, id) {
    return h('div', { class: 'field' }, h('span', { class: 'label', text: label }),
      h('span', { class: 'value', id: id || '', text: value === undefined || value === null ? '–' : String(value) }));
  }

  function button(id, text, onclick) {
    return h('button', { id: id, type: 'button', onclick: onclick }, text);
  }

  function keyOf(record) {
    return record && record.deviceId ? record.deviceId.key : '';
  }

  function route() {
    const hash = window.location.hash || '#/devices';
    const parts = hash.slice(2).split('/');
    return { page: parts[0] || 'devices', key: parts[1] ? decodeURIComponent(parts[1]) : null };
  }

  // ---- loading -----------------------------------------------------------------------

  async function loadDevices() {
    const devices = await request('getDevices');
    if (!failed('Reading the devices', devices)) {
      state.devices = Array.isArray(devices) ? devices : [];
      if (state.helperStopped) {
        state.helperStopped = null;
        setMessage('');
      }
    }
    const lite = await request('getDevicesLite');
    if (!failed('Reading the device list', lite)) state.devicesLite = Array.isArray(lite) ? lite : [];
    render();
  }

  async function loadDevice(key) {
    const device = await request('getDevice', key);
    if (!failed('Reading the device', device, key)) state.device = device;
    const registrations = await request('getRegistrations', key);
    if (!failed('Reading the registrations', registrations, key)) {
      state.registrations = Array.isArray(registrations) ? registrations : [];
    }
    render();
  }

  async function loadSettings(key) {
    const settings = await request('getSettings', key);
    if (failed('Reading the settings', settings, key)) return;
    const languages = await request('voicePromptLanguages', key);
    if (!failed('Reading the voice-prompt languages', languages, key) && Array.isArray(languages)) {
      settings.voicePromptLanguages = languages;
    }
    const names = await request('phoneNames');
    if (!failed('Reading the phone names', names) && Array.isArray(names)) settings.phoneNames = names;
    state.settings = settings;
    render();
  }

  async function loadApplicationSettings() {
    const settings = await request('getApplicationSettings');
    if (!failed('Reading the application settings', settings)) state.appSettings = settings || {};
    render();
  }

  // ---- device actions ----------------------------------------------------------------

  async function deviceCommand(name, what) {
    const key = route().key;
    const answer = await request(name, key);
    if (!failed(what, answer, key)) setMessage(what + ' done for ' + key);
  }

  async function saveSettings() {
    const key = route().key;
    if (!state.settings) return;
    const settings = JSON.parse(JSON.stringify(state.settings));
    delete settings.voicePromptLanguages;
    delete settings.phoneNames;
    delete settings.configFromServer;
    const language = document.getElementById('settings-language');
    if (language && language.value !== '' && settings.audioPrompt) {
      settings.audioPrompt.voicePromptLanguage = Number(language.value);
    }
    const phone = document.getElementById('settings-phone-name');
    if (phone && phone.value !== '' && settings.general && settings.general.ehsSettings) {
      settings.general.ehsSettings.phoneName = phone.value;
    }
    const answer = await request('updateSettings', [key, JSON.stringify(settings)]);
    if (failed('Saving the settings', answer, key)) return;
    setMessage('Settings saved for ' + key);
    await loadSettings(key);
  }

  // ---- firmware ----------------------------------------------------------------------

  function firmwareKey() {
    return state.firmware.key || state.appSettings.selectedDeviceSerial || (state.devicesLite[0] && keyOf(state.devicesLite[0])) || '';
  }

  async function chooseFirmwareFile() {
    const info = await request('openFirmwareFile');
    if (info === null) return setMessage('No file chosen');
    if (failed('Choosing the firmware file', info)) return;
    state.firmware.info = info;
    state.firmware.path = info.fullPath || '';
    if (!state.firmware.signature && state.firmware.path) state.firmware.signature = state.firmware.path + '.sig';
    render();
  }

  async function readFirmwareFile() {
    state.firmware.path = document.getElementById('firmware-path').value;
    state.firmware.signature = document.getElementById('firmware-signature').value;
    const info = await request('getFirmwareFileInfo', state.firmware.path);
    if (failed('Reading the firmware file', info)) return;
    state.firmware.info = info;
    render();
  }

  async function checkServerFirmware() {
    const key = firmwareKey();
    const answer = await request('checkFirmwareUpdate', key);
    if (!failed('Checking the server for firmware', answer, key)) setMessage('Firmware check done for ' + key);
  }

  function downloadState(link) {
    return state.firmware.download && state.firmware.download[link];
  }

  async function startDownload() {
    const firmwareLink = document.getElementById('download-firmware-link').value;
    const signatureLink = document.getElementById('download-signature-link').value;
    state.firmware.download = {};
    for (const link of [firmwareLink, signatureLink]) {
      const answer = await request('startFileDownload', link);
      if (failed('Starting the download', answer)) return;
      state.firmware.download[link] = { state: 'Downloading', progressPercentage: 0 };
    }
    state.firmware.links = [firmwareLink, signatureLink];
    pollDownloads();
  }

  async function pollDownloads() {
    clearTimeout(downloadPoll);
    const links = state.firmware.links || [];
    let running = false;
    for (const link of links) {
      const answer = await request('getFileDownloadStatus', link);
      if (failed('Reading the download', answer)) return;
      state.firmware.download[link] = answer;
      if (answer.state === 'Downloading') running = true;
    }
    render();
    if (running) {
      downloadPoll = setTimeout(pollDownloads, POLL_MS);
      return;
    }
    const [firmware, signature] = links.map(function (link) { return downloadState(link) || {}; });
    if (firmware.state === 'Done' && signature.state === 'Done') {
      state.firmware.path = firmware.pathToFile;
      state.firmware.signature = signature.pathToFile;
      const info = await request('firmwareInfo', state.firmware.path);
      if (!failed('Reading the downloaded firmware', info)) state.firmware.info = info;
      render();
    }
  }

  async function cancelDownload() {
    clearTimeout(downloadPoll);
    for (const link of state.firmware.links || []) {
      const answer = await request('cancelFileDownload', link);
      failed('Cancelling the download', answer);
    }
    state.firmware.download = null;
    state.firmware.links = [];
    render();
  }

  async function verifyFirmware() {
    const answer = await request('verifyFirmware', [state.firmware.path, state.firmware.signature]);
    if (failed('Verifying the firmware', answer)) return;
    state.firmware.verified = true;
    setMessage('Firmware verified');
    render();
  }

  async function startFirmwareUpdate() {
    const key = firmwareKey();
    const answer = await request('startFirmwareUpdate', [key, state.firmware.path]);
    if (failed('Starting the firmware update', answer, key)) return;
    state.firmware.status = { state: 'Started', percent: 0 };
    render();
    pollFirmwareStatus(key);
  }

  async function pollFirmwareStatus(key) {
    clearTimeout(firmwarePoll);
    const answer = await request('getFirmwareUpdateStatus', key);
    if (failed('Reading the firmware update', answer, key)) return;
    if (answer !== null) state.firmware.status = answer;
    render();
    if (answer === null || answer.state !== 'UpToDate') firmwarePoll = setTimeout(function () { pollFirmwareStatus(key); }, POLL_MS);
    else setMessage('Firmware is up to date on ' + key);
  }

  async function stopFirmwareUpdate() {
    clearTimeout(firmwarePoll);
    const key = firmwareKey();
    const answer = await request('stopFirmwareUpdate', key);
    if (!failed('Stopping the firmware update', answer, key)) {
      state.firmware.status = { state: 'Stopped' };
      render();
    }
  }

  // ---- call control ------------------------------------------------------------------

  async function callCommand(name) {
    const key = document.getElementById('call-device').value;
    const call = Number(document.getElementById('call-identifier').value);
    const answer = await request(name, [key, call]);
    if (!failed(name, answer, key)) setMessage(name + ' sent to ' + key);
  }

  async function lookUpFriendlyName() {
    const name = document.getElementById('friendly-name').value;
    const answer = await request('serialKeyFromFriendlyName', name);
    if (failed('Looking up ' + name, answer)) return;
    state.lookup = answer;
    render();
  }

  // ---- application settings ------------------------------------------------------------

  async function saveApplicationSettings() {
    const settings = {
      updateTimeInterval: Number(document.getElementById('app-interval').value),
      showsInMenuBar: document.getElementById('app-menu-bar').checked,
      serverBaseURI: document.getElementById('app-server').value || null,
      toolUpdatesURI: document.getElementById('app-feed').value || null,
    };
    const answer = await request('updateApplicationSettings', JSON.stringify(settings));
    if (failed('Saving the application settings', answer)) return;
    setMessage('Application settings saved');
    await loadApplicationSettings();
  }

  async function switchSoftphone(enabled) {
    const answer = await request('updateSoftphoneState', [SOFTPHONE, enabled]);
    if (!failed('Switching the softphone', answer)) await loadApplicationSettings();
  }

  async function checkApplicationUpdate() {
    const answer = await request('checkApplicationUpdate');
    if (!failed('Checking for a new version', answer)) setMessage('Looking for a new version');
  }

  async function loadLicences() {
    const licences = await request('getThirdPartyLicenses');
    if (!failed('Reading the licences', licences)) state.licences = Array.isArray(licences) ? licences : [];
    render();
  }

  async function openLink(url) {
    const answer = await request('openUrl', url);
    failed('Opening ' + url, answer);
  }

  // ---- closing -----------------------------------------------------------------------

  function askToClose() {
    const dialog = document.getElementById('dialog');
    dialog.replaceChildren(
      h('p', { text: 'Close the application? A firmware update in progress goes on without the window.' }),
      button('close-confirm', 'Close', async function () {
        dialog.hidden = true;
        const answer = await request('closeApplication');
        failed('Closing', answer);
      }),
      button('close-cancel', 'Keep open', function () {
        dialog.hidden = true;
        writeLog('info', 'Closing cancelled by the user');
      }));
    dialog.hidden = false;
  }

  // ---- views -------------------------------------------------------------------------

  function devicesView() {
    const rows = state.devices.map(function (device) {
      const key = keyOf(device);
      return h('tr', { 'data-key': key },
        h('td', { text: device.modelNameFP || '' }),
        h('td', { text: key }),
        h('td', { text: device.firmwareVersionFP || '' }),
        h('td', {}, h('a', { href: '#/device/' + encodeURIComponent(key), class: 'open-device', text: 'Open' })));
    });
    return h('section', { id: 'devices' }, h('h2', { text: 'Devices' }),
      rows.length === 0 ? h('p', { id: 'no-devices', text: 'No device connected' }) :
        h('table', { id: 'device-table' }, h('tr', {}, h('th', { text: 'Model' }), h('th', { text: 'Key' }),
          h('th', { text: 'Firmware' }), h('th', {})), ...rows),
      button('refresh-devices', 'Refresh', loadDevices));
  }

  function settingsForm() {
    const s = state.settings;
    if (!s) return h('p', { text: 'Loading settings…' });
    const languages = Array.isArray(s.voicePromptLanguages) ? s.voicePromptLanguages : [];
    const current = s.audioPrompt ? s.audioPrompt.voicePromptLanguage : undefined;
    const language = h('select', { id: 'settings-language' },
      ...languages.map(function (code) { return h('option', { value: String(code), text: String(code) }); }));
    if (typeof current === 'number') language.value = String(current);
    const names = Array.isArray(s.phoneNames) ? s.phoneNames : [];
    const phone = h('select', { id: 'settings-phone-name' },
      ...names.map(function (name) { return h('option', { value: name, text: name }); }));
    if (s.general && s.general.ehsSettings && s.general.ehsSettings.phoneName) phone.value = s.general.ehsSettings.phoneName;
    const general = s.general || {};
    return h('div', { id: 'settings' },
      h('label', {}, 'Voice-prompt language ', language),
      h('label', {}, 'Desk phone ', phone),
      h('pre', { id: 'settings-general', text: JSON.stringify(general, null, 1) }),
      field('Settings from the server', s.configFromServer ? 'yes' : 'no', 'settings-from-server'),
      button('save-settings', 'Save settings', saveSettings));
  }

  function deviceView(key) {
    const d = state.device && keyOf(state.device) === key ? state.device : null;
    const status = state.deviceStatus[key];
    return h('section', { id: 'device' }, h('h2', { text: 'Device ' + key }),
      d ? h('div', {}, field('Model', d.modelNameFP, 'device-model'), field('Headset', d.modelNamePP),
        field('Base firmware', d.firmwareVersionFP, 'device-firmware'), field('Headset firmware', d.firmwareVersionPP),
        field('Battery', d.batteryLevel)) : h('p', { text: 'Loading…' }),
      field('USB status', status ? status.category : (d && d.usbStatus ? d.usbStatus.category : ''), 'device-usb-status'),
      h('h3', { text: 'Registrations' }),
      h('ul', { id: 'registrations' }, ...state.registrations.map(function (r) {
        return h('li', { text: JSON.stringify(r) });
      })),
      h('h3', { text: 'Settings' }), settingsForm(),
      h('h3', { text: 'Maintenance' }),
      button('clear-registrations', 'Clear registrations', function () { deviceCommand('clearRegistrations', 'Clearing the registrations'); }),
      button('factory-reset', 'Factory reset', function () { deviceCommand('factoryReset', 'Factory reset'); }),
      button('restart', 'Restart', function () { deviceCommand('restart', 'Restart'); }),
      h('a', { id: 'update-firmware-link', href: '#/firmware-update', onclick: function () { state.firmware.key = key; }, text: 'Update firmware' }));
  }

  function firmwareView() {
    const f = state.firmware;
    const key = firmwareKey();
    const downloads = f.download ? Object.keys(f.download).map(function (link) {
      const d = f.download[link];
      return h('li', {}, link + ': ' + d.state + ' ', h('progress', { max: '100', value: d.progressPercentage || 0 }),
        ' ' + (d.progressPercentage || 0) + '%');
    }) : [];
    const status = f.status;
    return h('section', { id: 'firmware' }, h('h2', { text: 'Firmware update' }),
      field('Device', key, 'firmware-device'),
      h('h3', { text: 'From a file' }),
      button('choose-firmware', 'Choose file…', chooseFirmwareFile),
      h('label', {}, 'Firmware file ', h('input', { id: 'firmware-path', value: f.path || '' })),
      h('label', {}, 'Signature file ', h('input', { id: 'firmware-signature', value: f.signature || '' })),
      button('read-firmware', 'Read file', readFirmwareFile),
      h('h3', { text: 'From the update server' }),
      button('check-server-firmware', 'Check the server', checkServerFirmware),
      h('label', {}, 'Firmware link ', h('input', { id: 'download-firmware-link' })),
      h('label', {}, 'Signature link ', h('input', { id: 'download-signature-link' })),
      button('start-download', 'Download', startDownload),
      button('cancel-download', 'Cancel download', cancelDownload),
      h('ul', { id: 'downloads' }, ...downloads),
      h('h3', { text: 'Install' }),
      field('File', f.info ? (f.info.fileName || '') + ' ' + (f.info.modelName || '') : '', 'firmware-info'),
      button('verify-firmware', 'Verify', verifyFirmware),
      button('start-firmware-update', 'Start update', startFirmwareUpdate),
      button('stop-firmware-update', 'Stop update', stopFirmwareUpdate),
      field('Update', status ? (status.state || '') + (status.percent !== undefined ? ' ' + status.percent + '%' : '') : '', 'firmware-status'));
  }

  function callControlView() {
    const keys = state.devicesLite.map(keyOf);
    const commands = ['ringOn', 'ringOff', 'hookOn', 'hookOff', 'muteOn', 'muteOff', 'hold', 'unhold'];
    return h('section', { id: 'call-control' }, h('h2', { text: 'Call control' }),
      h('label', {}, 'Device ', h('select', { id: 'call-device' },
        ...keys.map(function (k) { return h('option', { value: k, text: k }); }))),
      h('label', {}, 'Call ', h('input', { id: 'call-identifier', type: 'number', min: '0', value: '1' })),
      h('div', {}, ...commands.map(function (c) { return button('call-' + c, c, function () { callCommand(c); }); })),
      h('h3', { text: 'Find a device by its name' }),
      h('input', { id: 'friendly-name' }), button('look-up', 'Look up', lookUpFriendlyName),
      field('Found', state.lookup ? state.lookup.key : '', 'look-up-result'));
  }

  function applicationSettingsView() {
    const s = state.appSettings;
    const interval = h('select', { id: 'app-interval' },
      ...INTERVALS.map(function (i) { return h('option', { value: String(i[0]), text: i[1] }); }));
    if (s.updateTimeInterval !== undefined && s.updateTimeInterval !== null) interval.value = String(s.updateTimeInterval);
    return h('section', { id: 'application-settings' }, h('h2', { text: 'Application settings' }),
      h('label', {}, 'Check for updates ', interval),
      h('label', {}, h('input', { id: 'app-menu-bar', type: 'checkbox', checked: s.showsInMenuBar !== false }), ' Show in the menu bar'),
      h('label', {}, 'Update server ', h('input', { id: 'app-server', value: s.serverBaseURI || '' })),
      h('label', {}, 'Update feed ', h('input', { id: 'app-feed', value: s.toolUpdatesURI || '' })),
      button('save-app-settings', 'Save', saveApplicationSettings),
      h('h3', { text: 'Softphone' }),
      h('label', {}, h('input', { id: 'softphone-enabled', type: 'checkbox', checked: !!s.isAvayaEquinoxEnabled,
        onchange: function (e) { switchSoftphone(e.target.checked); } }), ' ' + SOFTPHONE),
      field('Softphone connected', s.isAvayaEquinoxConnected ? 'yes' : 'no', 'softphone-connected'),
      field('Teams connected', s.isMSTeamsConnected ? 'yes' : 'no', 'teams-connected'),
      h('h3', { text: 'Application updates' }),
      field('Version', s.appVersion, 'app-version'),
      field('New version', s.newApplicationVersion, 'new-version'),
      button('check-app-update', 'Check for a new version', checkApplicationUpdate),
      h('h3', { text: 'Open-source licences' }),
      button('show-licences', 'Show licences', loadLicences),
      h('ul', { id: 'licences' }, ...state.licences.map(function (l) {
        return h('li', {}, (l.name || '') + ' (' + (l.license || '') + ') ',
          l.url ? button('', 'Web site', function () { openLink(l.url); }) : null);
      })),
      button('open-support', 'Support', function () { openLink('https://support.korvel.example/'); }));
  }

  function render() {
    const view = document.getElementById('view');
    const r = route();
    let content;
    switch (r.page) {
      case 'device': content = deviceView(r.key); break;
      case 'firmware-update': content = firmwareView(); break;
      case 'call-control': content = callControlView(); break;
      case 'application-settings': content = applicationSettingsView(); break;
      default: content = devicesView(); break;
    }
    view.replaceChildren(...[helperView(), content, h('p', { id: 'message', text: state.message })].filter(Boolean));
  }

  async function onRoute() {
    const r = route();
    render();
    if (r.page === 'device' && r.key) {
      state.settings = null;
      await loadDevice(r.key);
      await loadSettings(r.key);
    } else if (r.page === 'application-settings' || r.page === 'firmware-update') {
      await loadApplicationSettings();
    }
  }

  // ---- events from the application ---------------------------------------------------------

  function handle(name, handler) {
    bridge.registerHandler(name, function (data, respond) {
      writeLog('info', 'Event ' + name + (typeof data === 'string' ? ' for ' + data : ''));
      handler(data);
      respond(null);
    });
  }

  function isShown(key) {
    const r = route();
    return r.page === 'device' && r.key === key;
  }

  handle('addDevice', function () { loadDevices(); });
  handle('removeDevice', function (key) {
    state.devices = state.devices.filter(function (d) { return keyOf(d) !== key; });
    state.devicesLite = state.devicesLite.filter(function (d) { return keyOf(d) !== key; });
    if (isShown(key)) setMessage('Device ' + key + ' was disconnected');
    render();
  });
  handle('refreshDevices', function () { loadDevices(); });
  handle('refreshDeviceSettings', function (key) { if (isShown(key)) loadSettings(key); });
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
    if (settings && typeof settings === 'object') state.appSettings = settings;
    render();
    respond(null);
  });
  bridge.registerHandler('confirmApplicationClosing', function (data, respond) {
    writeLog('info', 'Event confirmApplicationClosing');
    askToClose();
    respond(null);
  });

  window.addEventListener('hashchange', onRoute);
  document.getElementById('nav-refresh').addEventListener('click', loadDevices);
  loadDevices();
  onRoute();
})();
