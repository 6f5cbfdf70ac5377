// Reading the bases (the list, one base, its settings) and the events about them:
// each request's answer and each event goes to a transition of the store (store.js).
'use strict';

(function (K) {
  const store = K.store;
  const t = K.t;

  K.loadDevices = async function () {
    const sentBefore = K.sentCount();
    const devices = await K.newest('getDevices', 'getDevices');
    if (devices === undefined) return;
    if (K.isError(devices) && devices.apiErrorType === 'ERROR_DEVICE_BUSY') {
      // The device service answers every list busy while one base updates, and names
      // that base: its update is followed (a window opened during it, or one that
      // another client started, takes it up), and the last list stays until it ends.
      K.busyAnswered(devices);
      K.listRefused();
      return;
    }
    if (K.failed('error.loadDevices', devices)) return;
    const listed = K.listAnswered(Array.isArray(devices) ? devices : [], K.newestNumber('getDevices'), sentBefore);
    // A base plugged in that the list does not have is asked whether it is still there:
    // one that does not answer is left out of the list, and is not unplugged.
    for (const key of listed.missing) K.askBase(key);
    for (const key of listed.back) readShownAgain(key);
    // The short forms follow the records (the diagnostics' base list).
    K.loadDevicesLite();
  };

  // The list is asked again every few seconds while the helper runs and no update is
  // followed: a base that stopped answering since is left out of it (the list that
  // first meets it waits for it), and shows as not answering within a bound, whether or
  // not anything else asks about it.
  const WATCH_MS = 5000;
  K.watchList = function () {
    setTimeout(function () {
      K.watchList();
      if (store.app.helper === 'running' && store.app.listRead && K.listedKeys().length && !K.waitsFor('list') &&
          !K.followingAnUpdate()) K.loadDevices();
    }, WATCH_MS);
  };

  // Asks a base for its record: it answers, it does not, or it is not there.
  K.askBase = async function (key) {
    const sent = K.sentCount();
    const answer = await K.newest('getDevice:' + key, 'getDevice', key);
    if (answer === undefined) return;
    if (K.baseAsked(key, answer, sent)) readAgain(key);
  };
  // A base that answers again: it is in the next list, and what its page could not
  // read while it did not answer is read now.
  function readAgain(key) {
    K.loadDevices();
    readShownAgain(key);
  }
  function readShownAgain(key) {
    if (K.route().page === 'device' && K.route().key === key) {
      K.loadDevice(key);
      K.loadSettings(key);
    }
  }

  K.loadDevicesLite = async function () {
    const lite = await K.newest('getDevicesLite', 'getDevicesLite');
    if (lite === undefined || K.failed('error.loadDevices', lite)) return;
    K.liteAnswered(Array.isArray(lite) ? lite : []);
  };

  // A base whose update runs is answered busy: no news (its update says how it goes,
  // and its end reads the base again). The answer names the base that updates, so a
  // window that has not yet learnt of the update (one opened during it) learns it
  // here, and says no failure.
  function busyUpdating(answer) {
    if (!K.isError(answer) || answer.apiErrorType !== 'ERROR_DEVICE_BUSY') return false;
    K.busyAnswered(answer);
    return true;
  }

  K.loadDevice = async function (key) {
    const sent = K.sentCount();
    const device = await K.newest('getDevice:' + key, 'getDevice', key);
    const applied = device !== undefined && !busyUpdating(device) && !K.failedFor(key, 'error.loadDevice', device);
    if (applied) {
      K.deviceRead(key, device, sent);
      K.endBaseMessage(key, 'error.loadDevice');
      K.answered(key, sent);
    }
    const registrations = await K.newest('getRegistrations:' + key, 'getRegistrations', key);
    if (registrations !== undefined) {
      // A read that failed (or that the base's update kept from it) says so where the
      // list would be: nothing is known of them.
      const unread = busyUpdating(registrations) || K.failedFor(key, 'error.loadDevice', registrations);
      K.registrationsRead(key, unread ? null : registrations);
    }
    return applied;
  };

  K.loadSettings = async function (key) {
    const sent = K.sentCount();
    const settings = await K.newest('getSettings:' + key, 'getSettings', key);
    if (settings === undefined) return;
    // A read that failed ends the "Loading…" of settings the page does not hold.
    if (K.failedFor(key, 'error.loadSettings', settings)) return K.settingsRead(key, null);
    const settingsRequest = K.newestNumber('getSettings:' + key);
    // The offered lists, as the base and the desk-phone catalogue give them now.
    const languages = await K.request('voicePromptLanguages', key);
    if (Array.isArray(languages)) settings.voicePromptLanguages = languages;
    const names = await K.request('phoneNames');
    if (Array.isArray(names)) settings.phoneNames = names;
    if (K.newestNumber('getSettings:' + key) !== settingsRequest) return;
    K.settingsRead(key, settings);
    K.endBaseMessage(key, 'error.loadSettings');
    K.answered(key, sent);
  };

  // What the badge of a base says.
  K.deviceState = function (key) {
    // A base away for the restart that ends its update is still updating.
    if (K.isUpdating(key)) return { text: t('state.updating'), cls: 'updating' };
    if (K.isGone(key)) return { text: t('state.disconnected'), cls: 'disconnected' };
    if (K.isSilent(key)) return { text: t('state.notAnswering'), cls: 'error' };
    const category = K.usbCategory(key);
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
    const answer = await K.request(name, key);
    K.endDoing(key, doing);
    if (K.failedFor(key, 'error.' + name, answer)) return;
    K.answered(key, sent);
    // A restart's notice is about the base being away: it goes when the base is back.
    K.baseMessage(key, 'success', t(done), null, name === 'restart' ? 'back' : null);
    if (name === 'restart') K.restartTaken(key);
    else { K.loadDevice(key); K.loadSettings(key); }
  };

  // ---- events ------------------------------------------------------------------------------------

  K.onAddDevice = function (key) {
    K.baseInserted(key);
    K.failureAfterReplug(key);
    // Read by itself too: a list is not answered while another base updates.
    if (!K.isUpdating(key)) K.askBase(key);
    K.loadDevices();
  };

  K.onRemoveDevice = function (key) {
    const updateRestart = K.updateUnderWay(key);
    const known = K.baseIfKnown(key);
    const restartAsked = !!known && known.restartAsked !== null;
    // Greyed out at once, with a notice at the top; the next list drops it.
    K.baseRemoved(key);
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
  };

  K.onDeviceStatus = function (event) {
    const key = event && event.deviceId ? event.deviceId.key : '';
    const silent = K.isSilent(key);
    K.statusChanged(key, event ? event.usbStatus : null);
    if (silent && !K.isSilent(key)) readAgain(key);
  };

  // What came of the configuration check the application's menu asked the helper for:
  // the whole check's failure, or per base whether new settings were written, nothing
  // was new, or why it failed.
  K.configurationCheckDone = function (summary) {
    if (!summary || typeof summary !== 'object') return;
    K.checkRuns('config', false);
    K.endMessage('configCheck');
    const reason = function (r) {
      return K.has('configCheck.reason.' + r) ? t('configCheck.reason.' + r) : t('configCheck.reason.check-ended');
    };
    if (summary.result !== 'checked') {
      if (summary.reason === 'no-update-server') K.problem(t('configCheck.noServer'));
      else if (summary.reason === 'helper-not-running') {
        K.helperStopped();
        K.problem(t('configCheck.failed', reason(summary.reason)));
      } else K.problem(t('configCheck.failed', reason(summary.reason)));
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
  };
  // The menu's configuration check started: it runs until the helper tells what came of it.
  K.configurationCheckStarted = function () {
    K.checkRuns('config', true);
    K.showMessage('notice', t('configCheck.running'), null, { ends: 'configCheck' });
  };
})(window.korvelPage = window.korvelPage || {});
