// Reading the bases (the list, one base, its settings) and the events about them:
// each answer and event is a transition of the store, then a redraw.
'use strict';

(function (K) {
  const store = K.store;
  const t = K.t;
  const BUSY_RETRY_MS = 1500;
  const RESTART_MS = 60000;

  K.loadDevices = async function () {
    const sentBefore = K.sentCount();
    const devices = await K.newest('getDevices', 'getDevices');
    if (devices === undefined) return;
    store.app.listBusy = K.isError(devices) && devices.apiErrorType === 'ERROR_DEVICE_BUSY';
    if (store.app.listBusy) {
      // The device service answers every list busy while one base updates: the last
      // list stays, the base that updates is marked, and the list is asked again.
      let any = false;
      for (const d of store.list) if (K.firmwareRunning(K.keyOf(d))) { K.base(K.keyOf(d)).busy = true; any = true; }
      for (const key of Object.keys(store.bases)) if (store.bases[key].busy) any = true;
      // An update this page did not start: the service answers busy for the base that
      // updates alone.
      if (!any) for (const d of store.list) findUpdatingBase(K.keyOf(d));
      // The end of an update this page follows reads the list again: no question
      // (and no refusal in the service's log) every moment until then.
      clearTimeout(store.app.busyRetry);
      if (!K.followingAnUpdate()) store.app.busyRetry = setTimeout(K.loadDevices, BUSY_RETRY_MS);
      K.render();
      return;
    }
    if (K.failed('error.loadDevices', devices)) return K.render();
    K.helperRuns();
    if (store.app.message && store.app.message.serviceRestarted) K.clearMessage();
    const firmwareBase = store.app.listRead ? store.view.firmwareShown : null;
    K.listAnswered(Array.isArray(devices) ? devices : [], K.newestNumber('getDevices'), sentBefore);
    // A base read by a list after its update shows what it runs now.
    for (const d of store.list) {
      const b = K.base(K.keyOf(d));
      if (b.update && b.update.versionBefore && b.update.state === 'installed' && b.update.finishedAt <= sentBefore) {
        b.device = d;
        K.readAfterUpdate(b.key, sentBefore);
      }
    }
    for (const key of Object.keys(store.bases)) {
      if (!K.firmwareRunning(key)) store.bases[key].busy = false;
      K.listWhileUpdating(key, sentBefore);
    }
    K.followFirmwareBase(firmwareBase);
    K.render();
    // The short forms follow the records (the diagnostics' base list).
    K.loadDevicesLite();
  };

  async function findUpdatingBase(key) {
    const answer = await K.newest('getDevice:' + key, 'getDevice', key);
    if (!K.isError(answer) || answer.apiErrorType !== 'ERROR_DEVICE_BUSY') return;
    K.base(key).busy = true;
    K.render();
  }

  K.loadDevicesLite = async function () {
    const lite = await K.newest('getDevicesLite', 'getDevicesLite');
    if (lite === undefined || K.failed('error.loadDevices', lite)) return;
    store.app.lite = Array.isArray(lite) ? lite : [];
    K.render();
  };

  // A base whose update runs is answered busy: no news (its update says how it goes,
  // and its end reads the base again).
  function busyUpdating(key, answer) {
    return K.isError(answer) && answer.apiErrorType === 'ERROR_DEVICE_BUSY' && K.updatingBase() === key;
  }

  K.loadDevice = async function (key) {
    const sent = K.sentCount();
    const device = await K.newest('getDevice:' + key, 'getDevice', key);
    const applied = device !== undefined && !busyUpdating(key, device) && !K.failedFor(key, 'error.loadDevice', device);
    if (applied) {
      K.base(key).device = device;
      K.endBaseMessage(key, 'error.loadDevice');
      K.readAfterUpdate(key, sent);
      K.answered(key, sent);
    }
    const registrations = await K.newest('getRegistrations:' + key, 'getRegistrations', key);
    if (registrations !== undefined && !busyUpdating(key, registrations) && !K.failedFor(key, 'error.loadDevice', registrations)) {
      K.base(key).registrations = Array.isArray(registrations) ? registrations : [];
    }
    K.render();
    return applied;
  };

  K.loadSettings = async function (key) {
    const sent = K.sentCount();
    const settings = await K.newest('getSettings:' + key, 'getSettings', key);
    if (settings === undefined) return;
    // A read that failed ends the "Loading…" of settings the page does not hold.
    K.base(key).settingsUnread = K.isError(settings);
    if (K.failedFor(key, 'error.loadSettings', settings)) { K.render(); return; }
    const settingsRequest = K.newestNumber('getSettings:' + key);
    // The offered lists, as the base and the desk-phone catalogue give them now.
    const languages = await K.request('voicePromptLanguages', key);
    if (Array.isArray(languages)) settings.voicePromptLanguages = languages;
    const names = await K.request('phoneNames');
    if (Array.isArray(names)) settings.phoneNames = names;
    if (K.newestNumber('getSettings:' + key) !== settingsRequest) return;
    K.base(key).settings = settings;
    K.endBaseMessage(key, 'error.loadSettings');
    K.answered(key, sent);
    K.render();
  };

  // What the badge of a base says.
  K.deviceState = function (key) {
    const b = K.baseIfKnown(key);
    // A base away for the restart that ends its update is still updating.
    if ((b && b.busy) || K.firmwareRunning(key)) return { text: t('state.updating'), cls: 'updating' };
    if (K.isGone(key)) return { text: t('state.disconnected'), cls: 'disconnected' };
    if (K.isSilent(key)) return { text: t('state.notAnswering'), cls: 'error' };
    const d = K.findDevice(key);
    const status = (b && b.status) || (d && d.usbStatus);
    const category = status && status.category;
    if (category === 'HidReadError') return { text: t('state.readError'), cls: 'error' };
    if (category === 'HidWriteError') return { text: t('state.writeError'), cls: 'error' };
    return { text: t('state.connected'), cls: 'connected' };
  };

  K.firmwareText = function (version, built) {
    if (!version) return null;
    return built ? version + ' (' + t('devices.builtOn', built) + ')' : version;
  };

  // A command to the base (restart, clear registrations, factory reset): what runs
  // shows on its button until the answer; a failure names the command ("error.NAME").
  K.deviceCommand = async function (key, name, done) {
    const sent = K.sentCount();
    const doing = K.startDoing(key, { restart: 'restarting', clearRegistrations: 'clearing', factoryReset: 'resetting' }[name]);
    K.render();
    const answer = await K.request(name, key);
    K.endDoing(key, doing);
    K.render();
    if (K.failedFor(key, 'error.' + name, answer)) return K.render();
    K.answered(key, sent);
    // A restart's notice is about the base being away: it goes when the base is back.
    K.baseMessage(key, 'success', t(done), null, name === 'restart' ? 'back' : null);
    if (name === 'restart') {
      const b = K.base(key);
      clearTimeout(b.restartAsked);
      b.restartAsked = setTimeout(function () {
        b.restartAsked = null;
        if (b.presence === 'restarting') b.presence = 'gone';
        K.render();
      }, RESTART_MS);
      K.render();
    } else { K.loadDevice(key); K.loadSettings(key); }
  };

  // ---- events ------------------------------------------------------------------------------------

  K.onAddDevice = function (key) {
    K.baseInserted(key);
    // Until a list has it (none comes while another base updates), the base is known
    // by its insert event alone.
    if (!K.listed(key)) K.base(key).presence = 'inserted';
    K.messagesOnBack(key);
    K.baseBackDuringUpdate(key);
    K.failureAfterReplug(key);
    K.loadDevices();
  };

  K.onRemoveDevice = function (key) {
    const updateRestart = K.updateUnderWay(key);
    const restartAsked = K.base(key).restartAsked !== null;
    // Greyed out at once, with a notice at the top; the next list drops it.
    K.baseRemoved(key);
    if (K.base(key).update) K.base(key).update.cameBack = false;
    let notice;
    if (restartAsked) {
      K.showMessage('success', t('device.restarting'), null, { about: key });
    } else if (updateRestart) {
      notice = function () { return t('firmware.baseRestarting', K.baseName(key)); };
      K.writeLog('info', notice());
      K.showMessage('notice', notice, null, { about: key, updateRestart: true });
    } else {
      // An unplug is no fault: shown as a problem, logged as what it is.
      notice = function () { return t('devices.disconnectedNotice', K.baseName(key)); };
      K.writeLog('info', notice());
      K.showMessage('error', notice, null, { about: key });
    }
    K.render();
  };

  K.onDeviceStatus = function (event) {
    const key = event && event.deviceId ? event.deviceId.key : '';
    K.base(key).status = event ? event.usbStatus : null;
    K.base(key).statusAt = K.sentCount();
    K.render();
  };
  // What came of the configuration check the application's menu asked the helper for:
  // the whole check's failure, or per base whether new settings were written, nothing
  // was new, or why it failed.
  K.configurationCheckDone = function (summary) {
    if (!summary || typeof summary !== 'object') return;
    const reason = function (r) {
      return K.has('configCheck.reason.' + r) ? t('configCheck.reason.' + r) : t('configCheck.reason.check-ended');
    };
    if (summary.result !== 'checked') {
      if (summary.reason === 'no-update-server') K.problem(t('configCheck.noServer'));
      else K.problem(t('configCheck.failed', reason(summary.reason)));
      K.render();
      return;
    }
    const devices = Array.isArray(summary.devices) ? summary.devices : [];
    const updated = devices.filter(function (d) { return d && d.result === 'updated'; });
    const failed = devices.filter(function (d) { return d && d.result === 'failed'; });
    const nameOf = function (d) { return d.key && K.findDevice(d.key) ? K.baseName(d.key) : String(d.serialNumber || d.key || ''); };
    if (!devices.length) {
      K.success(t('configCheck.noBases'));
    } else if (failed.length) {
      const text = function () {
        const parts = failed.map(function (d) { return t('configCheck.baseFailed', nameOf(d), reason(d.reason)); });
        if (updated.length) parts.unshift(t('configCheck.updated', updated.length, devices.length));
        return parts.join(' ');
      };
      K.problem(text);
    } else if (updated.length) {
      K.success(t('configCheck.updated', updated.length, devices.length));
    } else {
      K.success(t('configCheck.nothingNew'));
    }
    // New settings show on the base that is open.
    const shown = K.shownBase();
    if (shown && updated.some(function (d) { return d.key === shown; })) K.loadSettings(shown);
    K.render();
  };
})(window.korvelPage = window.korvelPage || {});
