// A base's firmware update as a state machine (the base record's `update`):
//
//   idle         nothing runs; a file may be chosen
//   downloading  the page downloads the firmware file and its signature
//   reading      the page reads the firmware file (downloaded, or typed and Install pressed)
//   verifying    the application checks the file with its signature
//   starting     the device service is asked to start the update
//   running      the device service runs it (this page started it, or took it up: the
//                service answered a request busy and named the base); `phase` and
//                `percent` are the service's state of it
//   stopping     a Stop was asked of the device service; the update is followed meanwhile
//   installed    } its end, as the device service answers it: up to date,
//   failed       } an error (its words in `result`),
//   stopped      } the stop error (stopped before the firmware was written: the base
//                } keeps its firmware), or a Stop before anything reached the base;
//   unknown      } a state with none while the page followed it: the device service
//                  was started again and knows nothing of the update
//
// `state` changes through `to` alone, by the table NEXT: any other write of it throws.
// Each step that waits for an answer (downloading, reading, verifying, starting,
// stopping) has a time limit (LIMITS): past it the step ends with words that say so.
// Stop shows from downloading to running, but not once the firmware is written (the
// base restarts into it, or a combined image's base part is done). The page compares no firmware versions, sends no Stop of its
// own and keeps nothing beyond the window: the device service says how an update ended.
'use strict';

(function (K) {
  const t = K.t;
  const POLL_MS = 500;

  const ENDS = ['installed', 'failed', 'stopped', 'unknown'];
  const NEXT = {
    idle: ['downloading', 'reading', 'verifying', 'running'],
    downloading: ['reading', 'idle', 'failed', 'stopped'],
    reading: ['verifying', 'idle', 'failed', 'stopped'],
    verifying: ['starting', 'failed', 'stopped'],
    starting: ['running', 'stopping', 'failed', 'stopped'],
    running: ['stopping', 'installed', 'failed', 'stopped', 'unknown'],
    stopping: ['running', 'installed', 'failed', 'stopped', 'unknown'],
  };
  for (const end of ENDS) NEXT[end] = ['idle', 'downloading', 'reading', 'verifying', 'running'];
  // The states in which the device service has the update, and those Stop shows in.
  const AT_SERVICE = ['starting', 'running', 'stopping'];
  const STOPPABLE = ['downloading', 'reading', 'verifying', 'starting', 'running', 'stopping'];
  const END_KIND = { installed: 'success', failed: 'error', stopped: 'notice', unknown: 'error' };
  // How long each step that waits may go without its answer (a download: without an
  // answer about its progress). Past it the step ends: stopping goes back to following
  // the update, the others end failed.
  const LIMITS = { downloading: 60000, reading: 30000, verifying: 60000, starting: 60000, stopping: 60000 };
  K.updateWaitLimits = LIMITS;

  // The update record of a base, made on first use:
  //   state                 where the update is (above); read-only but for `to`
  //   phase, percent        the device service's step of it, and how far it is
  //   result, endedAt       how it ended ({kind, text, make, detail, wordsKey}), and the
  //                         request count then
  //   resultSeen            the Firmware view showed that end
  //   written               the firmware is written (the device service's state told it):
  //                         the update runs to its end, and no Stop is offered
  //   stopRefused           the device service refused the last Stop: {text, detail}
  //   fileProblem           the file or links cannot be used: {text, detail, at: 'path' | 'links'}
  //   path, signature, signatureTyped, info   the file read and its signature
  //   checked, checking     the update server was asked / is being asked
  //   downloads, links      the page's downloads
  //   poll, downloadPoll    its timers; deadline the timer of its step's limit
  const states = new WeakMap();
  function record() {
    const f = { phase: null, percent: 0, result: null, endedAt: 0, resultSeen: false, written: false, stopRefused: null,
      fileProblem: null, path: '', signature: '', signatureTyped: false, info: null, checked: false, checking: false,
      downloads: null, links: [], poll: null, downloadPoll: null, deadline: null };
    states.set(f, 'idle');
    return Object.defineProperty(f, 'state', { enumerable: true, get: function () { return states.get(f); },
      set: function () { throw new TypeError('An update\'s state changes through its table alone.'); } });
  }
  const NONE = Object.freeze(record());
  K.flow = function (key) {
    const b = K.base(key);
    if (!b.update) b.update = record();
    return b.update;
  };
  // The update of a base as the views read it, without making a record.
  K.updateOf = function (key) {
    const b = K.baseIfKnown(key);
    return (b && b.update) || NONE;
  };

  // The one writer of an update's state: moves the update of `key` to `state` with
  // `fields` when NEXT has that move; answers false (and changes nothing) otherwise.
  function to(key, state, fields) {
    const f = K.flow(key);
    if (NEXT[f.state].indexOf(state) < 0) return false;
    states.set(f, state);
    limit(key, state);
    const atService = AT_SERVICE.indexOf(state) >= 0;
    if (!atService) {
      clearTimeout(f.poll);
      f.stopRefused = null;
    }
    if (state === 'idle' || ENDS.indexOf(state) >= 0) clearTimeout(f.downloadPoll);
    if (state === 'idle') f.result = null;
    if (ENDS.indexOf(state) >= 0) {
      f.endedAt = K.sentCount();
      // Seen at once when the Firmware view shows this base.
      f.resultSeen = K.route().page === 'firmware-update' && K.firmwareKey() === key;
    }
    f.phase = atService ? (fields && fields.phase) || f.phase || 'Unknown' : null;
    Object.assign(f, fields || {});
    return true;
  }
  K.updateTo = to;

  // The time limit of the step `state` begins (again: a download's with each answer
  // about its progress); a step that does not wait has none.
  function limit(key, state) {
    const f = K.flow(key);
    clearTimeout(f.deadline);
    f.deadline = null;
    if (!LIMITS[state]) return;
    const ms = LIMITS[state];
    f.deadline = setTimeout(function () {
      f.deadline = null;
      if (f.state === state) overdue(key, state, Math.max(1, Math.round(ms / 1000)));
    }, ms);
  }
  // The step `state` had no answer within its limit of `seconds`.
  function overdue(key, state, seconds) {
    const words = t('firmware.limit.' + state, seconds);
    K.writeLog('warning', 'Firmware update of base ' + key + ': ' + words);
    if (state === 'stopping') {
      // The update goes on as far as anyone knows: it is followed to its end.
      to(key, 'running', { stopRefused: { text: words, detail: null } });
      K.render();
      return later(key);
    }
    if (state === 'downloading') K.cancelDownload(key, true);
    end(key, 'failed', words);
  }

  // ---- queries ----------------------------------------------------------------------------------

  function stateOf(key) { return K.updateOf(key).state; }
  function ended(key) { return ENDS.indexOf(stateOf(key)) >= 0; }
  // Anything runs: the view's controls wait.
  K.updateBusy = function (key) { return stateOf(key) !== 'idle' && !ended(key); };
  // The base updates (its file is read or checked, or the device service has the
  // update): it is said to update everywhere. The one source of "an update runs".
  K.isUpdating = function (key) { return K.updateBusy(key) && stateOf(key) !== 'downloading'; };
  // The device service runs the update and the page follows it.
  K.updateUnderWay = function (key) { return ['running', 'stopping'].indexOf(stateOf(key)) >= 0; };
  K.updateStateText = function (f) {
    return t('firmware.phase.' + (['running', 'stopping'].indexOf(f.state) >= 0 ? f.phase : f.state));
  };
  K.stopShows = function (key) {
    const f = K.updateOf(key);
    return STOPPABLE.indexOf(f.state) >= 0 && !f.written;
  };
  // Whether the device service's state of an update tells that the firmware is written:
  // the base restarts into it, or a combined image's base part is done, as its state
  // passes "update pending" at 50 % into the headset half. A plain image is pending at a
  // few per cent, checks and erases below the half and writes up to three quarters.
  function firmwareWritten(phase, percent) {
    if (phase === 'DeviceRestarting') return true;
    if (['UpdatePending', 'Checking', 'Erasing'].indexOf(phase) >= 0) return percent >= 50;
    return phase === 'Writing' && percent > 75;
  }
  // The end of the update while it is news (until dismissed, or seen and left), or null.
  K.updateEnd = function (key) { return ended(key) ? K.updateOf(key).result : null; };
  // The ends not yet dismissed whose base has no card to say them on (it is off the bus).
  K.openOutcomes = function () {
    const shown = K.shownKeys();
    return Object.keys(K.store.bases).filter(function (key) {
      return ended(key) && shown.indexOf(key) < 0;
    }).sort(function (a, b) { return K.store.bases[a].met - K.store.bases[b].met; });
  };
  // The person has seen the end of the update: it is no news any more.
  K.dismissOutcome = function (key) {
    if (!ended(key)) return;
    to(key, 'idle');
    K.endBaseMessage(key, 'update');
    K.render();
  };
  // The base whose firmware update runs, or null: every view says it updates, and no
  // other base is offered an install meanwhile (the service takes one update at a time).
  // The one the device service has comes first: a base whose file is read meanwhile
  // is not installed beside it.
  K.updatingBase = function () {
    const keys = Object.keys(K.store.bases);
    return keys.find(function (key) { return AT_SERVICE.indexOf(stateOf(key)) >= 0; }) || keys.find(K.isUpdating) || null;
  };
  // This page follows an update the device service has: its end reads the list.
  K.followingAnUpdate = function () {
    return Object.keys(K.store.bases).some(function (key) { return AT_SERVICE.indexOf(stateOf(key)) >= 0; });
  };
  // Installed, and the base's record was read before that: the version it shows is the old one.
  K.readBeforeInstalled = function (key) {
    const b = K.baseIfKnown(key);
    return stateOf(key) === 'installed' && !!b && b.deviceAt < K.updateOf(key).endedAt;
  };

  // ---- the end ----------------------------------------------------------------------------------

  // The notice of a base restarting during its update is over once the update ended.
  function endRestartNotice(key) {
    const m = K.store.app.message;
    if (m && m.about === key && m.updateRestart) K.store.app.message = null;
  }

  // Ends the update of `key` as `how` (one of ENDS): shown beside the progress, on its
  // base's card and at the top of the base's page. `reason` of a failure: a text, or
  // the words of an error payload (errorWords); `payload` the error answered.
  function end(key, how, reason, payload) {
    const f = K.flow(key);
    const atService = AT_SERVICE.indexOf(f.state) >= 0;
    const words = reason && typeof reason === 'object' ? reason : { words: reason, key: null };
    const text = {
      installed: function () { return t('firmware.done', K.baseName(key)); },
      failed: function () { return t('firmware.failed', K.baseName(key), words.words); },
      stopped: function () { return t('firmware.stopped', K.baseName(key)); },
      unknown: function () { return t('firmware.unknownEnd', K.baseName(key)); },
    }[how];
    const result = Object.assign(K.textOf(text), { kind: END_KIND[how], wordsKey: words.key,
      detail: payload ? K.errorWords(payload).detail : null });
    if (!to(key, how, { result: result, percent: how === 'installed' ? 100 : f.percent })) return;
    endRestartNotice(key);
    if (how === 'stopped') K.writeLog('info', result.text);
    K.baseMessage(key, result.kind, result.make, result.detail, 'update');
    // The service lists the bases again (a busy answer keeps the list and retries);
    // an installed base is read anew.
    if (atService) K.loadDevices();
    if (how === 'installed') K.loadDevice(key);
    K.render();
  }

  // A new update of a base: the end of its last one is no longer news, and above the
  // new one's progress its failure would read as this one's.
  function begin(key, state) {
    const f = K.flow(key);
    if (!to(key, state, { result: null, fileProblem: null, percent: 0, resultSeen: false, written: false })) return null;
    K.endBaseMessage(key, 'update');
    return f;
  }

  // The Firmware view shows `key` (it was opened, or another base chosen there): the
  // end of its update is seen.
  K.firmwareViewShows = function (key) {
    if (ended(key)) K.flow(key).resultSeen = true;
  };
  // The view was left: an end seen there (installed, stopped) is no news on the next
  // visit. A failure stays the base's last word on it until another update or file.
  K.leftFirmwareView = function () {
    for (const key of Object.keys(K.store.bases)) {
      const f = K.store.bases[key].update;
      if (f && f.resultSeen && (f.state === 'installed' || f.state === 'stopped')) to(key, 'idle');
    }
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

  // ---- following the device service ------------------------------------------------------------------

  // The device service answered a request busy: an update runs, on the base its answer
  // names ([key, model, serial number]). A page that does not follow that update (a
  // window opened during it, or another client started it) takes it up once the
  // service says that it runs. Answers the key named, or null.
  K.busyAnswered = function (answer) {
    const named = answer && Array.isArray(answer.messageParams) ? answer.messageParams : [];
    const key = typeof named[0] === 'string' ? named[0] : '';
    if (!key) return null;
    K.baseNamed(key, named[1], named[2]);
    if (!K.updateBusy(key) && !K.waitsFor('updateState', key)) takeUp(key);
    return key;
  };
  async function takeUp(key) {
    const answer = await K.newest('getFirmwareUpdateStatus:' + key, 'getFirmwareUpdateStatus', key);
    // An end answered is of an update this page saw end, or that ended before it looked.
    if (answer === undefined || K.updateBusy(key) || !answer || K.isError(answer) || !answer.state || answer.state === 'UpToDate') return;
    const percent = answer.percent || 0;
    if (!to(key, 'running', { phase: answer.state, percent: percent, result: null, resultSeen: false,
      written: firmwareWritten(answer.state, percent) })) return;
    K.endBaseMessage(key, 'update');
    K.render();
    later(key);
  }

  function later(key) {
    const f = K.flow(key);
    clearTimeout(f.poll);
    f.poll = setTimeout(function () { poll(key); }, POLL_MS);
  }
  // Failures on the way to the device service, not of it: the update runs on there,
  // and a later poll (through a new helper, or once the service is reached) tells how.
  const ASK_AGAIN = ['ERROR_HELPER_STOPPED', 'ERROR_HELPER_STARTING', 'ERROR_SERVICE_UNREACHABLE'];
  async function poll(key) {
    const f = K.flow(key);
    clearTimeout(f.poll);
    if (!K.updateUnderWay(key)) return;
    const answer = await K.newest('getFirmwareUpdateStatus:' + key, 'getFirmwareUpdateStatus', key);
    if (answer === undefined || !K.updateUnderWay(key)) return;
    const error = K.isError(answer) ? answer.apiErrorType : null;
    if (ASK_AGAIN.indexOf(error) >= 0) return later(key);
    // The device service ended, and the update with it; one that answers no state of
    // the update was started again and knows nothing of it.
    if (error === 'ERROR_SERVICE_STOPPED' || (!error && !(answer && answer.state))) return end(key, 'unknown');
    if (error === 'ERROR_FWU_STOP') return end(key, 'stopped');
    if (error) return end(key, 'failed', K.errorWords(answer), answer);
    if (answer.state === 'UpToDate') return end(key, 'installed');
    f.phase = answer.state;
    if (typeof answer.percent === 'number') f.percent = answer.percent;
    // Once written, it stays so until the end.
    if (firmwareWritten(f.phase, f.percent)) f.written = true;
    K.render();
    later(key);
  }
  // The device service was started again: the updates followed are asked at once.
  K.deviceServiceRestarted = function () {
    for (const key of Object.keys(K.store.bases)) if (K.updateUnderWay(key)) poll(key);
  };

  // Stop, in each state it shows in.
  K.stopFirmwareUpdate = function (key) {
    const f = K.flow(key);
    if (!K.stopShows(key) || f.state === 'stopping') return;
    if (f.state === 'downloading' || (f.state === 'reading' && f.links.length)) return K.cancelDownload(key);
    // The file is being read or checked: nothing of the base has changed.
    if (f.state === 'reading' || f.state === 'verifying') return end(key, 'stopped');
    const starting = f.state === 'starting';
    to(key, 'stopping');
    K.render();
    // Starting: the start's answer decides (nothing started, or stop what did).
    if (!starting) askToStop(key);
  };
  // Asks the device service to stop the update, which is followed until it answers.
  async function askToStop(key) {
    const f = K.flow(key);
    const answer = await K.request('stopFirmwareUpdate', key);
    if (f.state !== 'stopping') return;  // ended meanwhile
    if (!K.isError(answer)) return end(key, 'stopped');
    const e = K.errorWords(answer, 'error.stop');
    // The answer was lost with the helper or the device service: the update's state tells.
    if (K.applicationFailure(answer)) {
      K.writeLog('info', t('firmware.stopUnanswered') + (e.detail ? ' (' + e.detail + ')' : ''));
      to(key, 'running');
    } else {
      K.writeLog('warning', t('firmware.stopRefused') + (e.detail ? ' (' + e.detail + ')' : ''));
      to(key, 'running', { stopRefused: { text: t('firmware.stopRefused'), detail: e.detail } });
    }
    K.render();
  }

  // ---- the file ------------------------------------------------------------------------------------

  // What the user typed into a base's file fields is kept for that base alone.
  K.firmwarePathDraft = function (key) { return 'firmware-path/' + key; };
  // The path the Firmware file field of `key` holds.
  function typedPath(key) { return K.draftedValue(K.firmwarePathDraft(key), K.updateOf(key).path).trim(); }
  // Install takes the file the field holds: one not yet read is read at the click.
  // Not offered only for a path read and found unusable, or without a signature:
  // the reason shows beside its field.
  K.installable = function (key) {
    const f = K.updateOf(key);
    const path = typedPath(key);
    return !!path && !(path === f.path && (f.fileProblem || (f.info && !f.signature)));
  };

  // Another file: the failure of an install of the file before is about that file,
  // and goes with it.
  function newFile(key) {
    if (stateOf(key) === 'failed') K.endBaseMessage(key, 'update');
    to(key, 'idle');
  }
  // The path to read: what was read of another file no longer stands.
  function pathTaken(key, path) {
    const f = K.flow(key);
    K.forgetDraft(K.firmwarePathDraft(key));
    f.path = path;
    f.info = null;
    f.fileProblem = null;
    if (!f.signatureTyped) f.signature = '';
  }
  function setFirmwareFile(key, info) {
    const f = K.flow(key);
    f.info = info;
    f.fileProblem = null;
    f.path = info.fullPath || f.path;
    // The signature follows the file unless the user named one for this file; none
    // is offered where the read found none beside the file.
    if (!f.signatureTyped) f.signature = info.signatureFound === false ? '' : f.path + '.sig';
    K.forgetDraft(K.firmwarePathDraft(key));
  }
  // A file that cannot be used: said beside the path, where the user looks, and
  // nowhere else (a message at the top would repeat it and outlive a good file).
  function unreadableFirmwareFile(key, payload) {
    const e = K.errorWords(payload, 'error.firmwareFile');
    K.writeLog('info', t('error.firmwareFile') + ' (' + (e.detail || e.words) + ')');
    const f = K.flow(key);
    to(key, 'idle');
    f.info = null;
    if (!f.signatureTyped) f.signature = '';
    f.fileProblem = { text: e.words, detail: e.detail, at: 'path' };
    K.render();
  }

  // A path that does not start at the root names no file the page can tell: the
  // application would look for it from its own folder. Said beside the field.
  function notFullPath(key) {
    K.flow(key).fileProblem = { text: t('firmware.fullPath'), detail: null, at: 'path' };
    K.render();
  }

  // The path typed into the Firmware file field is read (Enter, or the field left).
  K.readFirmwareFile = async function (key, path) {
    const f = K.flow(key);
    if (K.updateBusy(key)) return;
    newFile(key);
    pathTaken(key, path);
    f.signatureTyped = false;
    f.signature = '';
    K.render();
    if (!path) return;
    if (path.charAt(0) !== '/') return notFullPath(key);
    const info = await K.newest('getFirmwareFileInfo:' + key, 'getFirmwareFileInfo', path);
    // A newer read, or the path changed meanwhile: this answer is about no file shown.
    if (info === undefined || f.path !== path || K.updateBusy(key)) return;
    if (K.isError(info)) return unreadableFirmwareFile(key, info);
    setFirmwareFile(key, info);
    K.render();
  };

  // The path in the field was changed: what was read of the file it named no longer
  // stands (its details, its signature) until the new path is read.
  K.firmwarePathEdited = function (key, typed) {
    const f = K.flow(key);
    if (K.updateBusy(key) || typed.trim() === f.path || (!f.path && !f.info && !f.fileProblem)) return;
    newFile(key);
    f.path = '';
    f.info = null;
    f.fileProblem = null;
    if (!f.signatureTyped) f.signature = '';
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
    if (K.isError(info)) return unreadableFirmwareFile(key, info);
    newFile(key);
    K.flow(key).signatureTyped = false;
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

  // Install pressed under the file: the file the field holds, read first when it is not
  // the one read; without a signature the hint beside the Signature field asks for one.
  K.installTypedFile = async function (key) {
    const f = K.flow(key);
    const path = typedPath(key);
    if (!path || K.updateBusy(key)) return;
    if (path === f.path && f.info) return f.signature ? K.install(key, f.path, f.signature) : null;
    if (path.charAt(0) !== '/') {
      newFile(key);
      pathTaken(key, path);
      return notFullPath(key);
    }
    K.pinFirmwareBase(key);
    if (!begin(key, 'reading')) return;
    pathTaken(key, path);
    K.render();
    const info = await K.newest('getFirmwareFileInfo:' + key, 'getFirmwareFileInfo', path);
    if (info === undefined || f.state !== 'reading') return;  // stopped meanwhile
    if (K.isError(info)) return unreadableFirmwareFile(key, info);
    setFirmwareFile(key, info);
    if (f.signature) return K.install(key, f.path, f.signature);
    to(key, 'idle');
    K.render();
  };

  // Verifies the file with its signature, then starts the update and follows it.
  K.install = async function (key, path, signature) {
    // The device service takes one update at a time: with another base's update there
    // (this page's, or one it took up meanwhile), nothing is started, and that is said.
    const other = Object.keys(K.store.bases).find(function (k) { return k !== key && AT_SERVICE.indexOf(stateOf(k)) >= 0; });
    if (other) return notStarted(key, other);
    K.pinFirmwareBase(key);
    const f = begin(key, 'verifying');
    if (!f) return;
    K.render();
    const verified = await K.request('verifyFirmware', [path, signature]);
    if (f.state !== 'verifying') return;  // stopped meanwhile
    if (K.isError(verified)) return end(key, 'failed', K.errorWords(verified, 'error.verify'), verified);
    to(key, 'starting');
    K.render();
    const started = await K.request('startFirmwareUpdate', [key, path]);
    const stopAsked = f.state === 'stopping';
    if (!stopAsked && f.state !== 'starting') return;
    // Nothing started: a Stop asked meanwhile has what it asked for.
    if (K.isError(started)) return stopAsked ? end(key, 'stopped') : end(key, 'failed', K.errorWords(started, 'error.start'), started);
    if (!stopAsked) to(key, 'running');
    K.render();
    poll(key);
    if (stopAsked) askToStop(key);
  };

  // Another base's update runs: this base's file is read, but nothing is started.
  function notStarted(key, other) {
    const text = t('firmware.notStartedOther', K.baseName(other));
    K.writeLog('info', text);
    to(key, 'idle', { fileProblem: { text: text, detail: null, at: K.flow(key).links.length ? 'links' : 'path' } });
    K.render();
  }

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
  // beside the links alone, not on the base's card; it goes with the next download,
  // update or file.
  function downloadRefused(key, answer) {
    const e = K.errorWords(answer, 'error.download');
    const text = t('common.failed', t('error.download'), e.words);
    K.writeLog('info', text + (e.detail ? ' (' + e.detail + ')' : ''));
    to(key, 'idle', { fileProblem: { text: text, detail: e.detail, at: 'links' } });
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
      if (K.isError(answer)) return end(key, 'failed', K.errorWords(answer, 'error.download'), answer);
      f.downloads[link] = answer;
      if (answer.state === 'Downloading') running = true;
      else if (answer.state !== 'Done') return end(key, 'failed', t('firmware.downloadFailed'));
    }
    // The firmware file is the download that takes the time: its share tells (the
    // small signature beside it would make a file not begun look half done).
    f.percent = Math.round(Number(f.downloads[f.links[0]].progressPercentage) || 0);
    // The download answers: its limit begins again.
    limit(key, 'downloading');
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
    if (K.isError(info)) return end(key, 'failed', K.errorWords(info), info);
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
  // `overdue`: the download had no answer in time, and its end is said by the caller.
  K.cancelDownload = async function (key, overdue) {
    const f = K.flow(key);
    clearTimeout(f.downloadPoll);
    const links = f.links.length ? f.links : [K.draftedValue('download-firmware-link', ''), K.draftedValue('download-signature-link', '')].filter(Boolean);
    if (!overdue && (f.state === 'downloading' || f.state === 'reading')) end(key, 'stopped');
    f.downloads = null;
    f.links = [];
    K.render();
    for (const link of links) K.failed('error.download', await K.request('cancelFileDownload', link));
  };
})(window.korvelPage = window.korvelPage || {});
