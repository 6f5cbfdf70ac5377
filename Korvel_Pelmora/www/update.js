// A base's firmware update as a state machine (the base record's `update`):
//
//   idle         nothing runs; a file may be chosen
//   downloading  the page downloads the firmware file and its signature
//   reading      the page reads the downloaded file
//   verifying    the application checks the file with its signature
//   starting     the device service is asked to start the update
//   running      the device service runs it; `phase` is the service's state of it
//                (Unknown, UpdatePending, Checking, Erasing, Writing, Verifying)
//   restarting   the base restarts to end it (the service's DeviceRestarting)
//   ending       the base came back without telling the end: the page ends the wait
//                and asks the base which firmware it runs
//   installed    ended well                    } `result` says how it ended
//   failed       ended with `result`'s reason  }
//   stopped      stopped by the user           }
//
// Transitions other than those of NEXT are refused: an answer that comes after the
// update moved on (a poll after a Stop, say) changes nothing.
'use strict';

(function (K) {
  const t = K.t;
  const POLL_MS = 500;
  const RETURN_GRACE_MS = 3000;

  const ENDED = ['idle', 'installed', 'failed', 'stopped'];
  const NEXT = {
    idle: ['downloading', 'verifying', 'stopped'],
    installed: ['idle', 'downloading', 'verifying', 'stopped'],
    failed: ['idle', 'downloading', 'verifying', 'stopped'],
    stopped: ['idle', 'downloading', 'verifying', 'stopped'],
    downloading: ['idle', 'reading', 'failed', 'stopped'],
    reading: ['verifying', 'idle', 'failed'],
    verifying: ['starting', 'failed'],
    starting: ['running', 'failed'],
    running: ['running', 'restarting', 'installed', 'failed', 'stopped'],
    restarting: ['running', 'restarting', 'ending', 'installed', 'failed', 'stopped'],
    ending: ['restarting', 'installed', 'failed'],
  };

  // The update record of a base, made on first use:
  //   state, phase, percent   where the update is (above)
  //   result                  how it ended: {ok, text or make, detail, wordsKey, stopped}
  //   resultSeen              the Firmware view showed that end
  //   checking, checked       the update server is being asked / was asked
  //   fileProblem             the file chosen cannot be used, or a link was not taken
  //   path, signature, signatureTyped, info   the file chosen and its signature
  //   checked, checking       the update server was asked / is being asked
  //   downloads, links        the page's downloads
  //   before                  the firmware the base ran when the update began
  //   since, serviceFree      the request count when the service took it; a list the
  //                           service answered since (no busy): the next poll tells
  //   cameBack                the base came back on the bus during the update
  //   versionBefore, finishedAt  installed, and what the page read of the base is from
  //                           before; the request count at the end
  //   poll, downloadPoll, returnCheck   its timers
  K.flow = function (key) {
    const b = K.base(key);
    if (!b.update) {
      b.update = { state: 'idle', phase: null, percent: 0, result: null, fileProblem: null,
        path: '', signature: '', signatureTyped: false, info: null, checked: false,
        downloads: null, links: [], before: null, cameBack: false, poll: null, downloadPoll: null, returnCheck: null };
    }
    return b.update;
  };
  // The update record of a base as the views read it: a base without one has none
  // running (the views make no record).
  const NONE = Object.freeze({ state: 'idle', phase: null, percent: 0, result: null, fileProblem: null, path: '', signature: '',
    signatureTyped: false, info: null, checked: false, checking: false, downloads: null, links: Object.freeze([]) });
  K.flowOf = function (key) {
    const b = K.baseIfKnown(key);
    return b && b.update ? b.update : NONE;
  };

  // Moves the update of `key` to `state`; answers false (and changes nothing) for a
  // transition the machine does not have.
  function to(key, state, fields) {
    const f = K.flow(key);
    if (NEXT[f.state].indexOf(state) < 0) return false;
    f.state = state;
    f.phase = state === 'running' ? (fields && fields.phase) || f.phase || 'Unknown' : null;
    if (ENDED.indexOf(state) >= 0) {
      clearTimeout(f.poll);
      clearTimeout(f.downloadPoll);
      clearTimeout(f.returnCheck);
      f.cameBack = false;
    }
    Object.assign(f, fields || {});
    return true;
  }
  K.updateTo = to;

  // ---- queries ----------------------------------------------------------------------------------

  function stateOf(key) { const b = K.baseIfKnown(key); return b && b.update ? b.update.state : 'idle'; }
  // Anything runs: the view's controls wait.
  K.updateBusy = function (key) { return ENDED.indexOf(stateOf(key)) < 0; };
  // An update of the base itself (not a download of the page's).
  K.firmwareRunning = function (key) { return K.updateBusy(key) && stateOf(key) !== 'downloading'; };
  // An update the base itself runs: the service took its start and the page follows it.
  K.updateUnderWay = function (key) { return ['running', 'restarting', 'ending'].indexOf(stateOf(key)) >= 0; };
  K.updateStateText = function (f) {
    return t('firmware.phase.' + (f.state === 'running' ? f.phase : ['restarting', 'ending'].indexOf(f.state) >= 0 ? 'DeviceRestarting' : f.state));
  };

  // ---- the end ----------------------------------------------------------------------------------

  // The notice of a base restarting during its update is over once the update ended.
  function endRestartNotice(key) {
    const m = K.store.app.message;
    if (m && m.about === key && m.updateRestart) K.store.app.message = null;
  }

  // The end state of the flow is the last truth, shown beside the progress and at the top.
  // `reason`: a text, or the words of an error payload (errorWords).
  function finish(key, ok, reason, payload) {
    const f = K.flow(key);
    const words = reason && typeof reason === 'object' ? reason : { words: reason, key: null };
    const result = ok ? Object.assign(K.textOf(function () { return t('firmware.done', K.baseName(key)); }), { ok: true }) :
      Object.assign(K.textOf(function () { return t('firmware.failed', K.baseName(key), words.words); }),
        { ok: false, detail: payload ? K.errorWords(payload).detail : null, wordsKey: words.key });
    if (!to(key, ok ? 'installed' : 'failed', { result: result })) return;
    endRestartNotice(key);
    K.firmwareViewShows();
    if (ok) {
      f.percent = 100;
      // What the page read of the base is from before the update, until it is read again.
      f.versionBefore = true;
      f.finishedAt = K.sentCount();
      K.baseMessage(key, 'success', result.make, null, 'update');
      // The base restarts: read it and the list again (a busy answer keeps the list and retries).
      K.loadDevices();
      K.loadDevice(key);
    } else {
      K.baseMessage(key, 'error', result.make, result.detail, 'update');
    }
    K.render();
  }
  K.finishUpdate = finish;

  // A new update of a base: the end of its last one is no longer news, and above the
  // new one's progress its failure would read as this one's.
  function begin(key, state) {
    const f = K.flow(key);
    if (!to(key, state, { result: null, fileProblem: null, percent: 0, cameBack: false, versionBefore: false, resultSeen: false })) return false;
    K.endBaseMessage(key, 'update');
    K.endBaseMessage(key, 'download');
    return f;
  }

  // The view was left: an end seen there (installed, stopped) is no news on the next
  // visit. A failure stays the base's last word on it until another update or file.
  K.leftFirmwareView = function () {
    for (const key of Object.keys(K.store.bases)) {
      const f = K.store.bases[key].update;
      if (f && f.resultSeen && (f.state === 'installed' || f.state === 'stopped')) to(key, 'idle');
    }
  };
  // The firmware view shows the base's update: an end it shows is seen.
  K.updateShown = function (key) {
    const f = K.baseIfKnown(key) && K.baseIfKnown(key).update;
    if (f && f.result && ['installed', 'failed', 'stopped'].indexOf(f.state) >= 0) f.resultSeen = true;
  };
  // The base left the bus: it has to come back again to end its update.
  K.updateBaseLeft = function (key) {
    const b = K.baseIfKnown(key);
    if (b && b.update) b.update.cameBack = false;
  };
  // The base was read after its update: what it runs now is known.
  K.readAfterUpdate = function (key, sent) {
    const b = K.baseIfKnown(key);
    if (b && b.update && b.update.versionBefore && sent >= b.update.finishedAt) b.update.versionBefore = false;
  };

  // ---- install ---------------------------------------------------------------------------------

  // Verifies the file with its signature, then starts the update and follows it.
  K.install = async function (key, path, signature) {
    K.pinFirmwareBase(key);
    const before = K.findDevice(key);
    const f = begin(key, 'verifying');
    if (!f) return;
    f.before = before ? K.firmwareText(before.firmwareVersionFP, before.firmwareBuildDateFP) : null;
    K.render();
    const verified = await K.request('verifyFirmware', [path, signature]);
    if (K.isError(verified)) return finish(key, false, K.errorWords(verified, 'error.verify'), verified);
    to(key, 'starting');
    K.render();
    const started = await K.request('startFirmwareUpdate', [key, path]);
    if (K.isError(started)) return finish(key, false, K.errorWords(started, 'error.start'), started);
    to(key, 'running', { phase: 'Unknown', since: K.sentCount(), serviceFree: false });
    K.render();
    poll(key);
  };

  // A list the device service answered (not busy) to a request sent while the update
  // ran: a service that runs an update answers lists busy, so this one may have
  // stopped and been started again, knowing nothing of the update. The next poll
  // tells: without a state of the update, the update ended with the service.
  K.listWhileUpdating = function (key, sentBefore) {
    const f = K.baseIfKnown(key) && K.base(key).update;
    if (!f || f.state !== 'running' || sentBefore < f.since) return;
    f.serviceFree = true;
    poll(key);
  };
  function serviceStopped(key) {
    finish(key, false, { words: t('firmware.serviceStopped'), key: null });
  }
  // The device service was started again: an update the old one ran ended with it.
  K.deviceServiceRestarted = function () {
    for (const key of Object.keys(K.store.bases)) if (K.updateUnderWay(key)) serviceStopped(key);
  };

  async function poll(key) {
    const f = K.flow(key);
    clearTimeout(f.poll);
    if (['running', 'restarting'].indexOf(f.state) < 0) return;
    const answer = await K.newest('getFirmwareUpdateStatus:' + key, 'getFirmwareUpdateStatus', key);
    if (answer === undefined || ['running', 'restarting'].indexOf(f.state) < 0) return;
    if (K.isError(answer) && answer.apiErrorType === 'ERROR_SERVICE_STOPPED') return serviceStopped(key);
    if (K.isError(answer)) return finish(key, false, K.errorWords(answer), answer);
    if (f.state === 'running' && f.serviceFree && !(answer && answer.state)) return serviceStopped(key);
    const was = f.state;
    if (answer !== null) {
      if (typeof answer.percent === 'number') f.percent = answer.percent;
      const s = answer.state;
      if (s === 'UpToDate') return finish(key, true);
      if (s === 'DeviceRestarting') to(key, 'restarting');
      else if (s) to(key, 'running', { phase: s });
    }
    // The base left for its restart and came back before this poll told of the restart.
    if (f.state === 'restarting' && was !== 'restarting' && f.cameBack) K.baseBackDuringUpdate(key);
    K.render();
    f.poll = setTimeout(function () { poll(key); }, POLL_MS);
  }

  // A base back on the bus while its update waits for the restart that ends it reports
  // the end of the update as soon as it is spoken to. One that has not reported it
  // after a moment (it was pulled during the restart, say) ends the update by what it
  // reports now: the update's wait is let go, and the firmware the base runs tells.
  K.baseBackDuringUpdate = function (key) {
    if (!K.firmwareRunning(key)) return;
    const f = K.flow(key);
    // Back before the update was seen to wait for the restart: that wait starts the check.
    f.cameBack = true;
    if (f.state !== 'restarting') return;
    clearTimeout(f.returnCheck);
    f.returnCheck = setTimeout(function () { endByReturnedBase(key); }, RETURN_GRACE_MS);
  };
  async function endByReturnedBase(key) {
    const f = K.flow(key);
    if (f.state !== 'restarting' || K.isGone(key)) return;
    to(key, 'ending');
    clearTimeout(f.poll);
    const stopped = await K.request('stopFirmwareUpdate', key);
    if (f.state !== 'ending') return;  // ended meanwhile
    if (K.isError(stopped)) {
      to(key, 'restarting');
      return poll(key);
    }
    const sent = K.sentCount();
    const device = await K.request('getDevice', key);
    if (f.state !== 'ending') return;
    if (K.isError(device)) return finish(key, false, K.errorWords(device), device);
    K.deviceRead(key, device, sent);
    const now = K.firmwareText(device.firmwareVersionFP, device.firmwareBuildDateFP);
    if (now !== f.before) return finish(key, true);
    finish(key, false, t('firmware.oldFirmwareBack', device.firmwareVersionFP || t('common.none')));
  }

  K.stopFirmwareUpdate = async function (key) {
    const f = K.flow(key);
    clearTimeout(f.poll);
    const answer = await K.request('stopFirmwareUpdate', key);
    if (K.failedFor(key, 'error.command', answer)) return;
    if (!to(key, 'stopped', { result: { ok: false, stopped: true, text: t('firmware.stopped') } })) return;
    endRestartNotice(key);
    K.firmwareViewShows();
    K.baseSuccess(key, f.result.text);
    K.render();
  };

  // A base plugged in again after its update failed: the failure stays its last result,
  // but advice to unplug and plug in the base again is done, and goes from its words.
  K.failureAfterReplug = function (key) {
    const b = K.baseIfKnown(key);
    const f = b && b.update;
    const r = f && f.state === 'failed' ? f.result : null;
    if (!r || !r.wordsKey || !K.has('firmware.replugged.' + r.wordsKey)) return;
    const words = t('firmware.replugged.' + r.wordsKey);
    const made = K.textOf(function () { return t('firmware.failed', K.baseName(key), words); });
    const m = b.message;
    if (m && m.ends === 'update' && m.make === r.make) b.message = Object.assign({}, m, made);
    f.result = Object.assign({}, r, made, { wordsKey: null });
    K.render();
  };

  // ---- the file ---------------------------------------------------------------------------------

  // Another file: the failure of an install of the file before is about that file,
  // and goes with it.
  function newFile(key) {
    if (K.flow(key).state === 'failed') K.endBaseMessage(key, 'update');
    to(key, 'idle');
  }
  // A path typed: the file it names is read next.
  K.fileTyped = function (key, path) {
    const f = K.flow(key);
    newFile(key);
    Object.assign(f, { path: path, info: null, signatureTyped: false, fileProblem: null });
    K.render();
  };
  // A file read (`chosen` in the file dialog): its details, and the signature beside it
  // unless the user named one for this file.
  K.fileRead = function (key, info, chosen) {
    const f = K.flow(key);
    newFile(key);
    if (chosen) f.signatureTyped = false;
    f.info = info;
    f.fileProblem = null;
    f.path = info.fullPath || f.path;
    if (!f.signatureTyped) f.signature = f.path + '.sig';
    K.forgetDraft('firmware-signature');
    K.forgetDraft('firmware-path');
    K.render();
  };
  // A file that cannot be used: `problem` is said beside it.
  K.fileUnreadable = function (key, problem) {
    to(key, 'idle');
    Object.assign(K.flow(key), { info: null, fileProblem: problem });
    K.render();
  };
  K.signatureTyped = function (key, signature) {
    Object.assign(K.flow(key), { signature: signature, signatureTyped: true });
    K.render();
  };
  // The update server asked for the base: 'checking', then 'checked' or 'failed'.
  K.serverCheck = function (key, how) {
    const f = K.flow(key);
    f.checking = how === 'checking';
    if (how === 'checked') f.checked = true;
    K.render();
  };

  // ---- download ----------------------------------------------------------------------------------

  // Downloads the firmware file and its signature (beside it, ".sig"), then installs.
  K.download = async function (key, firmwareLink, signatureLink, thenInstall) {
    if (!firmwareLink || !signatureLink) return K.problem(t('firmware.linksMissing'));
    K.pinFirmwareBase(key);
    const f = begin(key, 'downloading');
    if (!f) return;
    f.links = [firmwareLink, signatureLink];
    f.downloads = {};
    for (const link of f.links) {
      const answer = await K.request('startFileDownload', link);
      if (K.isError(answer)) return downloadRefused(key, answer);
      f.downloads[link] = { state: 'Downloading', progressPercentage: 0 };
    }
    K.render();
    pollDownloads(key, thenInstall);
  };

  // A link the application did not take: no update was tried, so none failed. Said
  // beside the download and at the top, not on the base's card; it goes with the next
  // download or update, or when the view is left.
  function downloadRefused(key, answer) {
    const e = K.errorWords(answer, 'error.download');
    const text = t('common.failed', t('error.download'), e.words);
    to(key, 'idle', { fileProblem: { text: text, detail: e.detail } });
    K.baseMessage(key, 'error', text, e.detail, 'download');
    K.render();
  }

  async function pollDownloads(key, thenInstall) {
    const f = K.flow(key);
    clearTimeout(f.downloadPoll);
    if (f.state !== 'downloading') return;
    let running = false;
    let total = 0;
    for (const link of f.links) {
      const answer = await K.request('getFileDownloadStatus', link);
      if (f.state !== 'downloading') return;
      // A failed fetch is about the link's server, which need not be the update server.
      if (K.isError(answer)) return finish(key, false, K.errorWords(answer, 'error.download'), answer);
      f.downloads[link] = answer;
      total += Number(answer.progressPercentage) || 0;
      if (answer.state === 'Downloading') running = true;
      else if (answer.state !== 'Done') return finish(key, false, t('firmware.downloadFailed'));
    }
    f.percent = Math.round(total / f.links.length);
    K.render();
    if (running) {
      f.downloadPoll = setTimeout(function () { pollDownloads(key, thenInstall); }, POLL_MS);
      return;
    }
    const paths = f.links.map(function (link) { return f.downloads[link].pathToFile; });
    to(key, 'reading');
    K.render();
    const info = await K.request('firmwareInfo', paths[0]);
    if (K.isError(info)) return finish(key, false, K.errorWords(info), info);
    f.path = paths[0];
    f.signature = paths[1];
    f.info = info;
    if (thenInstall) return K.install(key, paths[0], paths[1]);
    to(key, 'idle');
    K.render();
  }

  K.cancelDownload = async function (key) {
    const f = K.flow(key);
    clearTimeout(f.downloadPoll);
    const links = f.links.length ? f.links : [K.draftedValue('download-firmware-link', ''), K.draftedValue('download-signature-link', '')].filter(Boolean);
    for (const link of links) K.failed('error.download', await K.request('cancelFileDownload', link));
    f.downloads = null;
    f.links = [];
    if (f.state === 'downloading' || ENDED.indexOf(f.state) >= 0) to(key, 'stopped', { result: { ok: false, stopped: true, text: t('firmware.stopped') } });
    K.firmwareViewShows();
    K.render();
  };
})(window.korvelPage = window.korvelPage || {});
