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
//   ending       the update's end is read from the base: it came back without
//                telling the end, or the device service no longer runs the update
//                (it was started again, or the update was closed before its end
//                by another client or by the service); the firmware the base runs
//                tells
//   installed    ended well                    } `result` says how it ended
//   failed       ended with `result`'s reason  }
//   stopped      stopped before its end        }
//                (by this page's Stop, or closed elsewhere with the base keeping
//                its firmware)
//
// Stop shows from downloading to running. Downloading, reading and verifying stop
// at once (nothing of the base has changed); in starting and running the device
// service is asked (`stopping` until it answers, the update followed meanwhile): a
// stop it refuses is said beside the progress and the update goes on. A restarting
// base has its new firmware written and offers no Stop.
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
    idle: ['downloading', 'verifying'],
    installed: ['idle', 'downloading', 'verifying'],
    failed: ['idle', 'downloading', 'verifying'],
    stopped: ['idle', 'downloading', 'verifying'],
    downloading: ['idle', 'reading', 'failed', 'stopped'],
    reading: ['verifying', 'idle', 'failed', 'stopped'],
    verifying: ['starting', 'failed', 'stopped'],
    starting: ['running', 'failed', 'stopped'],
    running: ['running', 'restarting', 'ending', 'installed', 'failed', 'stopped'],
    restarting: ['running', 'restarting', 'ending', 'installed', 'failed', 'stopped'],
    ending: ['restarting', 'installed', 'failed', 'stopped'],
  };
  // The states Stop shows in.
  const STOPPABLE = ['downloading', 'reading', 'verifying', 'starting', 'running'];

  // The update record of a base, made on first use:
  //   state, phase, percent   where the update is (above)
  //   result                  how it ended: {ok, text or make, detail, wordsKey, stopped}
  //   resultSeen              the Firmware view showed that end
  //   outcomeOpen             ended (installed, failed, stopped) and not dismissed: said
  //                           where its base is not shown until a person dismisses it
  //   adopted                 followed by a window opened while it ran (the update of
  //                           the base '' is one whose base that window does not know)
  //   stopping                a Stop was asked of the device service, its answer awaited
  //   stopRefused             the device service refused the last Stop: {text, detail}
  //   fileProblem             the file chosen cannot be used, or a link was not taken
  //   path, signature, signatureTyped, info   the file read (path: also one being
  //                           read or that could not be read) and its signature
  //   checked, checking       the update server was asked / is being asked
  //   downloads, links        the page's downloads
  //   before                  the firmware the base ran when the update began
  //   since, serviceFree      the request count when the service took it; a list the
  //                           service answered since (no busy): the next polls tell
  //   serviceFreeState        the state answered since then, and since when
  //   serviceRestarted        the device service was started again during the update:
  //                           the next poll tells whether the new one runs it
  //   cameBack                the base came back on the bus during the update
  //   versionBefore, finishedAt  installed, and what the page read of the base is from
  //                           before; the request count at the end
  //   poll, downloadPoll, returnCheck   its timers
  const NONE = Object.freeze({ state: 'idle', phase: null, percent: 0, result: null, resultSeen: false, stopping: false,
    outcomeOpen: false, adopted: false, stopRefused: null, fileProblem: null, path: '', signature: '', signatureTyped: false,
    info: null, checked: false, checking: false, downloads: null, links: Object.freeze([]), before: null,
    serviceFreeState: null, serviceRestarted: false, cameBack: false, versionBefore: false, poll: null, downloadPoll: null,
    returnCheck: null });
  K.flow = function (key) {
    const b = K.base(key);
    if (!b.update) b.update = Object.assign({}, NONE, { links: [] });
    return b.update;
  };
  // The update of a base as the views read it, without making a record.
  K.updateOf = function (key) {
    const b = K.baseIfKnown(key);
    return (b && b.update) || NONE;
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
      f.stopping = false;
      f.stopRefused = null;
      f.serviceRestarted = false;
      // The service may answer lists busy a moment longer: that is this update still.
      if (f.adopted && state !== 'idle') K.store.app.adoptedEnded = true;
      f.adopted = false;
      f.outcomeOpen = state !== 'idle';
      forget(key);
      // Seen at once when the Firmware view shows this base.
      f.resultSeen = state !== 'idle' && K.route().page === 'firmware-update' && K.firmwareKey() === key;
    }
    Object.assign(f, fields || {});
    return true;
  }
  K.updateTo = to;

  // The update this page follows outlives the window (it may close, or the
  // application end, while the device service goes on): a window opened during it
  // knows its base and what the base ran before.
  const KEPT = 'korvel.firmwareUpdate';
  function kept() {
    try {
      const k = JSON.parse(window.localStorage.getItem(KEPT) || 'null');
      return k && typeof k.key === 'string' && k.key ? k : null;
    } catch (e) {
      return null;
    }
  }
  function keep(key) {
    try {
      window.localStorage.setItem(KEPT, JSON.stringify({ key: key, device: K.findDevice(key), before: K.flow(key).before }));
    } catch (e) { /* kept for this window alone */ }
  }
  function forget(key) {
    const k = kept();
    try {
      if (k && k.key === key) window.localStorage.removeItem(KEPT);
    } catch (e) { /* nothing kept */ }
  }

  // The base an update is about as its outcome names it; a window opened during the
  // update may not know it.
  function nameOf(key) { return key ? K.baseName(key) : t('firmware.someBase'); }

  // ---- queries ----------------------------------------------------------------------------------

  function stateOf(key) { return K.updateOf(key).state; }
  // Anything runs: the view's controls wait.
  K.updateBusy = function (key) { return ENDED.indexOf(stateOf(key)) < 0; };
  // An update of the base itself (not a download of the page's).
  K.firmwareRunning = function (key) { return K.updateBusy(key) && stateOf(key) !== 'downloading'; };
  // An update the base itself runs: the service took its start and the page follows it.
  K.updateUnderWay = function (key) { return ['running', 'restarting', 'ending'].indexOf(stateOf(key)) >= 0; };
  K.updateStateText = function (f) {
    return t('firmware.phase.' + (f.state === 'running' ? f.phase : ['restarting', 'ending'].indexOf(f.state) >= 0 ? 'DeviceRestarting' : f.state));
  };
  // A base the page does not know cannot be asked to stop.
  K.stopShows = function (key) { return !!key && STOPPABLE.indexOf(stateOf(key)) >= 0; };
  // The ends not yet dismissed whose base has no card to say them on (it is off the
  // bus, or unknown to a window opened during the update).
  K.openOutcomes = function () {
    const shown = K.shownKeys();
    return Object.keys(K.store.bases).filter(function (key) {
      return K.updateOf(key).outcomeOpen && shown.indexOf(key) < 0;
    }).sort(function (a, b) { return K.store.bases[a].met - K.store.bases[b].met; });
  };
  // The person has seen the end of the update: it is no news any more.
  K.dismissOutcome = function (key) {
    if (!K.updateOf(key).outcomeOpen) return;
    to(key, 'idle');
    K.endBaseMessage(key, 'update');
    K.render();
  };
  // The base whose firmware update runs (this page's, or one the device service
  // answers busy for), or null: every view says it updates, and no other base is
  // offered an install meanwhile (the service takes one update at a time).
  K.updatingBase = function () {
    const bases = K.store.bases;
    return Object.keys(bases).find(K.isUpdating) || null;
  };
  // This page follows an update that it started and that the device service runs:
  // its end reads the list. (One a window opened during it follows may end unseen:
  // the list is asked for until it is answered.)
  K.followingAnUpdate = function () {
    return Object.keys(K.store.bases).some(function (key) {
      return ['starting', 'running', 'restarting', 'ending'].indexOf(stateOf(key)) >= 0 && !K.updateOf(key).adopted;
    });
  };

  // ---- the end ----------------------------------------------------------------------------------

  // The notice of a base restarting during its update is over once the update ended.
  function endRestartNotice(key) {
    const m = K.store.app.message;
    if (m && m.about === key && m.updateRestart) K.store.app.message = null;
  }

  // The end state of the flow is the last truth, shown beside the progress (and at the
  // top of the other views while that base is shown there). `reason`: a text, or the
  // words of an error payload (errorWords).
  function finish(key, ok, reason, payload) {
    const f = K.flow(key);
    const words = reason && typeof reason === 'object' ? reason : { words: reason, key: null };
    const result = ok ? Object.assign(K.textOf(function () { return t('firmware.done', nameOf(key)); }), { ok: true }) :
      Object.assign(K.textOf(function () { return t('firmware.failed', nameOf(key), words.words); }),
        { ok: false, detail: payload ? K.errorWords(payload).detail : null, wordsKey: words.key });
    const serviceSide = ['starting', 'running', 'restarting', 'ending'].indexOf(f.state) >= 0;
    if (!to(key, ok ? 'installed' : 'failed', { result: result })) return;
    endRestartNotice(key);
    if (ok) {
      f.percent = 100;
      // What the page read of the base is from before the update, until it is read again.
      f.versionBefore = true;
      f.finishedAt = K.sentCount();
      K.baseMessage(key, 'success', result.make, null, 'update');
    } else {
      K.baseMessage(key, 'error', result.make, result.detail, 'update');
    }
    // The base restarts: read it and the list again (a busy answer keeps the list and
    // retries). A list the service answered busy during the update was not asked
    // again meanwhile.
    if (ok || serviceSide) K.loadDevices();
    if (ok && key) K.loadDevice(key);
    K.render();
  }
  K.finishUpdate = finish;

  // Stopped before its end (by this page's Stop, or closed elsewhere): the base keeps
  // the firmware it had.
  function stopped(key) {
    const serviceSide = ['starting', 'running', 'restarting', 'ending'].indexOf(K.flow(key).state) >= 0;
    const result = Object.assign(K.textOf(function () { return t('firmware.stopped', nameOf(key)); }), { ok: false, stopped: true });
    if (!to(key, 'stopped', { result: result })) return;
    endRestartNotice(key);
    K.writeLog('info', result.text);
    K.baseMessage(key, 'notice', result.make, null, 'update');
    if (serviceSide) K.loadDevices();
    K.render();
  }

  // A new update of a base: the end of its last one is no longer news, and above the
  // new one's progress its failure would read as this one's.
  function begin(key, state) {
    const f = K.flow(key);
    if (!to(key, state, { result: null, fileProblem: null, percent: 0, cameBack: false, versionBefore: false, resultSeen: false })) return false;
    K.endBaseMessage(key, 'update');
    return f;
  }

  // The Firmware view shows `key` (it was opened, or another base chosen there): the
  // end of its update is seen.
  K.firmwareViewShows = function (key) {
    const f = K.baseIfKnown(key) && K.base(key).update;
    if (f && ['installed', 'failed', 'stopped'].indexOf(f.state) >= 0) f.resultSeen = true;
  };
  // The base left the bus: it has to come back again to end its update.
  K.updateBaseLeft = function (key) {
    const b = K.baseIfKnown(key);
    if (b && b.update) b.update.cameBack = false;
  };
  // The view was left: an end seen there (installed, stopped) is no news on the next
  // visit. A failure stays the base's last word on it until another update or file.
  K.leftFirmwareView = function () {
    for (const key of Object.keys(K.store.bases)) {
      const f = K.store.bases[key].update;
      if (f && f.resultSeen && (f.state === 'installed' || f.state === 'stopped')) to(key, 'idle');
    }
  };
  // The base was read after its update: what it runs now is known.
  K.readAfterUpdate = function (key, sent) {
    const b = K.baseIfKnown(key);
    if (b && b.update && b.update.versionBefore && sent >= b.update.finishedAt) b.update.versionBefore = false;
  };

  // ---- the file ------------------------------------------------------------------------------------

  // What the user typed into a base's file fields is kept for that base alone.
  K.firmwarePathDraft = function (key) { return 'firmware-path/' + key; };

  // Another file: the failure of an install of the file before is about that file,
  // and goes with it.
  function newFile(key) {
    if (K.flow(key).state === 'failed') K.endBaseMessage(key, 'update');
    to(key, 'idle');
  }

  function setFirmwareFile(key, info) {
    const f = K.flow(key);
    newFile(key);
    f.info = info;
    f.fileProblem = null;
    f.path = info.fullPath || f.path;
    // The signature follows the file unless the user named one for this file; none
    // is offered where the read found none beside the file.
    if (!f.signatureTyped) f.signature = info.signatureFound === false ? '' : f.path + '.sig';
    K.forgetDraft(K.firmwarePathDraft(key));
  }

  // A file that cannot be used: said beside the file, where the user looks, and
  // nowhere else (a message at the top would repeat it and outlive a good file).
  function unreadableFirmwareFile(key, payload) {
    const e = K.errorWords(payload, 'error.firmwareFile');
    K.writeLog('info', t('error.firmwareFile') + ' (' + (e.detail || e.words) + ')');
    const f = K.flow(key);
    to(key, 'idle');
    f.info = null;
    if (!f.signatureTyped) f.signature = '';
    f.fileProblem = { text: e.words, detail: e.detail };
    K.render();
  }

  // The path typed into the Firmware file field is read (Enter, or the field left).
  K.readFirmwareFile = async function (key, path) {
    const f = K.flow(key);
    if (K.updateBusy(key)) return;
    K.forgetDraft(K.firmwarePathDraft(key));
    newFile(key);
    f.path = path;
    f.info = null;
    f.signatureTyped = false;
    f.signature = '';
    f.fileProblem = null;
    K.render();
    if (!path) return;
    const info = await K.newest('getFirmwareFileInfo:' + key, 'getFirmwareFileInfo', path);
    // A newer read, or the path changed meanwhile: this answer is about no file shown.
    if (info === undefined || f.path !== path || K.updateBusy(key)) return;
    if (K.isError(info)) return unreadableFirmwareFile(key, info);
    setFirmwareFile(key, info);
    K.render();
  };

  // The path in the field was changed: what was read of the file it named no longer
  // stands (its details, its signature, Install) until the new path is read.
  // Answers whether anything changed.
  K.firmwarePathEdited = function (key, typed) {
    const f = K.flow(key);
    if (K.updateBusy(key) || typed.trim() === f.path || (!f.path && !f.info && !f.fileProblem)) return false;
    newFile(key);
    f.path = '';
    f.info = null;
    f.fileProblem = null;
    if (!f.signatureTyped) f.signature = '';
    return true;
  };

  K.firmwareSignatureTyped = function (key, typed) {
    const f = K.flow(key);
    if (K.updateBusy(key)) return;
    f.signature = typed.trim();
    f.signatureTyped = true;
  };

  K.chooseFirmwareFile = async function (key) {
    const info = await K.request('openFirmwareFile');
    if (info === null || K.updateBusy(key)) return;
    const f = K.flow(key);
    if (K.isError(info)) return unreadableFirmwareFile(key, info);
    f.signatureTyped = false;
    setFirmwareFile(key, info);
    K.render();
  };

  // The update server asked for the base: 'checking', then 'checked' or 'failed'.
  K.serverCheck = function (key, how) {
    const f = K.flow(key);
    f.checking = how === 'checking';
    if (how === 'checked') f.checked = true;
    K.render();
  };

  // ---- install ---------------------------------------------------------------------------------

  // Verifies the file with its signature, then starts the update and follows it.
  K.install = async function (key, path, signature) {
    const other = K.updatingBase();
    if (other && other !== key) return;
    K.pinFirmwareBase(key);
    const before = K.findDevice(key);
    const f = begin(key, 'verifying');
    if (!f) return;
    f.before = before ? K.firmwareText(before.firmwareVersionFP, before.firmwareBuildDateFP) : null;
    K.render();
    const verified = await K.request('verifyFirmware', [path, signature]);
    if (f.state !== 'verifying') return;  // stopped meanwhile
    if (K.isError(verified)) return finish(key, false, K.errorWords(verified, 'error.verify'), verified);
    to(key, 'starting');
    K.render();
    const started = await K.request('startFirmwareUpdate', [key, path]);
    if (f.state !== 'starting') return;
    // Nothing started: a Stop asked meanwhile has what it asked for.
    if (K.isError(started) && f.stopping) return stopped(key);
    if (K.isError(started)) return finish(key, false, K.errorWords(started, 'error.start'), started);
    to(key, 'running', { phase: 'Unknown', since: K.sentCount(), serviceFree: false });
    keep(key);
    K.render();
    poll(key);
    if (f.stopping) askToStop(key);
  };

  // A list the device service answered (not busy) to a request sent while the update
  // ran: a service that runs an update answers lists busy, so this one may have
  // stopped and been started again, knowing nothing of the update. The next poll
  // tells: without a state of the update, the update ended with the service.
  K.listWhileUpdating = function (key, sentBefore) {
    const f = K.baseIfKnown(key) && K.base(key).update;
    if (!f || f.state !== 'running' || sentBefore < f.since) return;
    f.serviceFree = true;
    f.serviceFreeState = null;
    poll(key);
  };
  // A window opened while an update runs (the device service answers every list busy)
  // follows it: its state is asked for the update that runs. The base a window before
  // kept is named (and offered Stop) while the service answers it busy.
  K.followRunningUpdate = async function () {
    const following = function () { return Object.keys(K.store.bases).some(K.updateBusy); };
    if (following() || K.store.app.adopting || K.store.app.adoptedEnded) return;
    K.store.app.adopting = true;
    const k = kept();
    let key = '';
    if (k) {
      const answer = await K.request('getDevice', k.key);
      if (K.isError(answer) && answer.apiErrorType === 'ERROR_DEVICE_BUSY') key = k.key;
    }
    K.store.app.adopting = false;
    if (following() || !K.store.app.listBusy) return;
    if (key && k.device) K.deviceRead(key, k.device, -1);
    const f = K.flow(key);
    // No card for a base the page does not know.
    if (!key) K.base(key).presence = 'gone';
    clearTimeout(f.poll);
    Object.assign(f, { state: 'running', phase: 'Unknown', percent: 0, result: null, outcomeOpen: false, resultSeen: false,
      stopping: false, stopRefused: null, adopted: true, before: key ? k.before : null, since: K.sentCount(), serviceFree: false,
      serviceRestarted: false, cameBack: false, versionBefore: false });
    if (key) K.baseBusy(key);
    K.render();
    poll(key);
  };
  // A window that followed the update that runs learns that none runs any more, and
  // nothing of how it ended: the list shows the bases as they are.
  function letGo(key) {
    const f = K.flow(key);
    f.state = 'idle';
    f.phase = null;
    f.adopted = false;
    clearTimeout(f.poll);
    K.loadDevices();
    K.render();
  }

  // The device service was started again. The update goes on when the new service
  // runs it; the next poll tells (one without a state of it: none runs).
  K.deviceServiceRestarted = function () {
    for (const key of Object.keys(K.store.bases)) {
      const f = K.store.bases[key].update;
      if (!f || ['running', 'restarting'].indexOf(f.state) < 0) continue;
      f.serviceRestarted = true;
      poll(key);
    }
  };
  // The device service runs the update no more (it stopped, or was started again
  // without it): what the base runs says how it ended.
  function serviceEnded(key) {
    const serviceStopped = { words: t('firmware.serviceStopped'), key: null };
    endByWhatTheBaseRuns(key, serviceStopped, function (device) {
      finish(key, false, t('firmware.serviceStoppedOldFirmware', device.firmwareVersionFP || t('common.none')));
    });
  }
  // Whether the state `held` was answered unchanged for a moment since a list was
  // answered during the update; a state that moves is of an update the service runs.
  function stateHeld(f, held) {
    const now = Date.now();
    if (!f.serviceFreeState || f.serviceFreeState.held !== held) {
      f.serviceFreeState = { held: held, since: now };
      return false;
    }
    return now - f.serviceFreeState.since >= RETURN_GRACE_MS;
  }
  // The helper's failures that end with a new helper: what the device service runs
  // is asked again through it.
  const HELPER_BACK = ['ERROR_HELPER_STOPPED', 'ERROR_HELPER_STARTING'];
  // The update was closed before its end (stopped by another client, or by the
  // service, or this page's Stop whose answer was lost): while the base was written
  // it keeps its firmware; once it restarts with the new one written, what it runs
  // tells (one that does not come back cannot be read: it is to be plugged in again).
  function closedEarly(key) {
    if (K.flow(key).state === 'running') return stopped(key);
    endByWhatTheBaseRuns(key, { words: t('firmware.notBack'), key: null }, function () { stopped(key); });
  }

  async function poll(key) {
    const f = K.flow(key);
    clearTimeout(f.poll);
    if (['running', 'restarting'].indexOf(f.state) < 0) return;
    // A window that took up an update without knowing its base asks with no key: the
    // state of the update that runs.
    const answer = await K.newest('getFirmwareUpdateStatus:' + key, 'getFirmwareUpdateStatus', key);
    if (answer === undefined || ['running', 'restarting'].indexOf(f.state) < 0) return;
    if (K.isError(answer) && answer.apiErrorType === 'ERROR_SERVICE_STOPPED') return serviceEnded(key);
    // The helper is started again: the update runs on in the device service, and the
    // next poll through the new helper tells how it goes.
    if (K.isError(answer) && HELPER_BACK.indexOf(answer.apiErrorType) >= 0) {
      f.poll = setTimeout(function () { poll(key); }, POLL_MS);
      return;
    }
    if (K.isError(answer) && answer.apiErrorType === 'ERROR_FWU_STOP') return closedEarly(key);
    if (K.isError(answer)) return finish(key, false, K.errorWords(answer), answer);
    const none = !(answer && answer.state);
    if (none && f.adopted && f.serviceFree) return letGo(key);
    if (none && (f.serviceRestarted || (f.state === 'running' && f.serviceFree))) return serviceEnded(key);
    // The service that answered runs the update: it is followed as before.
    f.serviceRestarted = false;
    const was = f.state;
    if (answer !== null) {
      if (typeof answer.percent === 'number') f.percent = answer.percent;
      const s = answer.state;
      if (s === 'UpToDate') return finish(key, true);
      // A window that did not start the update cannot tell more than the list.
      if (f.adopted && f.serviceFree) return letGo(key);
      // The service answers lists (it runs no update) yet keeps the last state of
      // this one, unmoved for a moment: it was closed before its end without the page
      // hearing of it.
      if (f.state === 'running' && f.serviceFree && stateHeld(f, s + ' ' + answer.percent)) {
        return endByWhatTheBaseRuns(key, null, function () { stopped(key); });
      }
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
    await endByWhatTheBaseRuns(key, null, function (device) {
      finish(key, false, t('firmware.oldFirmwareBack', device.firmwareVersionFP || t('common.none')));
    });
  }
  // Ends the update by the firmware the base runs now: another than before, it was
  // installed; the one from before, `endOld(device)` ends it. A base that cannot be
  // read ends it as failed with `unread` (else the read's own failure).
  async function endByWhatTheBaseRuns(key, unread, endOld) {
    const f = K.flow(key);
    if (f.state !== 'ending' && !to(key, 'ending')) return;
    clearTimeout(f.poll);
    // An update of a base the page does not know: nothing to read.
    if (!key) return unread ? finish(key, false, unread) : endOld(null);
    K.render();
    const sent = K.sentCount();
    const device = await K.request('getDevice', key);
    if (f.state !== 'ending') return;
    if (K.isError(device)) return finish(key, false, unread || K.errorWords(device), device);
    K.deviceRead(key, device, sent);
    const now = K.firmwareText(device.firmwareVersionFP, device.firmwareBuildDateFP);
    if (now !== f.before) return finish(key, true);
    endOld(device);
  }

  // Stop, in each state it shows in.
  K.stopFirmwareUpdate = function (key) {
    const f = K.flow(key);
    if (!K.stopShows(key) || f.stopping) return;
    if (f.state === 'downloading' || f.state === 'reading') return K.cancelDownload(key);
    // The file is being checked: nothing of the base has changed.
    if (f.state === 'verifying') return stopped(key);
    f.stopping = true;
    f.stopRefused = null;
    K.render();
    // Starting: the start's answer decides (nothing started, or stop what did).
    if (f.state === 'running') askToStop(key);
  };
  // Asks the device service to stop the update, which is followed until it answers.
  async function askToStop(key) {
    const f = K.flow(key);
    const answer = await K.request('stopFirmwareUpdate', key);
    if (!f.stopping) return;  // ended meanwhile
    f.stopping = false;
    if (!K.isError(answer)) return stopped(key);
    const e = K.errorWords(answer, 'error.stop');
    // The answer was lost with the helper or the device service: the stop may have
    // been done. The update is followed on, and its state tells.
    if (K.applicationFailure(answer)) {
      K.writeLog('info', t('firmware.stopUnanswered') + (e.detail ? ' (' + e.detail + ')' : ''));
      K.render();
      return;
    }
    f.stopRefused = { text: t('firmware.stopRefused'), detail: e.detail };
    K.writeLog('warning', t('firmware.stopRefused') + (e.detail ? ' (' + e.detail + ')' : ''));
    K.render();
  }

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

  // ---- download ----------------------------------------------------------------------------------

  // Downloads the firmware file and its signature (beside it, ".sig"), then installs.
  K.download = async function (key, firmwareLink, signatureLink, thenInstall) {
    if (!firmwareLink || !signatureLink) return K.notice(t('firmware.linksMissing'));
    K.pinFirmwareBase(key);
    const f = begin(key, 'downloading');
    if (!f) return;
    f.links = [firmwareLink, signatureLink];
    f.downloads = {};
    for (const link of f.links) {
      const answer = await K.request('startFileDownload', link);
      if (f.state !== 'downloading') return;  // stopped meanwhile
      if (K.isError(answer)) return downloadRefused(key, answer);
      f.downloads[link] = { state: 'Downloading', progressPercentage: 0 };
    }
    K.render();
    pollDownloads(key, thenInstall);
  };

  // A link the application did not take: no update was tried, so none failed. Said
  // beside the download alone, not on the base's card; it goes with the next
  // download, update or file.
  function downloadRefused(key, answer) {
    const e = K.errorWords(answer, 'error.download');
    const text = t('common.failed', t('error.download'), e.words);
    K.writeLog('info', text + (e.detail ? ' (' + e.detail + ')' : ''));
    to(key, 'idle', { fileProblem: { text: text, detail: e.detail } });
    K.render();
  }

  async function pollDownloads(key, thenInstall) {
    const f = K.flow(key);
    clearTimeout(f.downloadPoll);
    if (f.state !== 'downloading') return;
    let running = false;
    for (const link of f.links) {
      const answer = await K.request('getFileDownloadStatus', link);
      if (f.state !== 'downloading') return;
      // A failed fetch is about the link's server, which need not be the update server.
      if (K.isError(answer)) return finish(key, false, K.errorWords(answer, 'error.download'), answer);
      f.downloads[link] = answer;
      if (answer.state === 'Downloading') running = true;
      else if (answer.state !== 'Done') return finish(key, false, t('firmware.downloadFailed'));
    }
    // The firmware file is the download that takes the time: its share tells (the
    // small signature beside it would make a file not begun look half done).
    f.percent = Math.round(Number(f.downloads[f.links[0]].progressPercentage) || 0);
    K.render();
    if (running) {
      f.downloadPoll = setTimeout(function () { pollDownloads(key, thenInstall); }, POLL_MS);
      return;
    }
    const paths = f.links.map(function (link) { return f.downloads[link].pathToFile; });
    to(key, 'reading');
    K.render();
    const info = await K.request('firmwareInfo', paths[0]);
    if (f.state !== 'reading') return;  // stopped meanwhile
    if (K.isError(info)) return finish(key, false, K.errorWords(info), info);
    f.path = paths[0];
    f.signature = paths[1];
    f.signatureTyped = false;
    f.info = info;
    K.forgetDraft(K.firmwarePathDraft(key));
    if (thenInstall) return K.install(key, paths[0], paths[1]);
    to(key, 'idle');
    K.render();
  }

  // The downloads of a base's update are dropped (their files with them); one that
  // runs, or whose file is being read, ends the update as stopped.
  K.cancelDownload = async function (key) {
    const f = K.flow(key);
    clearTimeout(f.downloadPoll);
    const links = f.links.length ? f.links : [K.draftedValue('download-firmware-link', ''), K.draftedValue('download-signature-link', '')].filter(Boolean);
    if (f.state === 'downloading' || f.state === 'reading') stopped(key);
    f.downloads = null;
    f.links = [];
    K.render();
    for (const link of links) K.failed('error.download', await K.request('cancelFileDownload', link));
  };
})(window.korvelPage = window.korvelPage || {});
