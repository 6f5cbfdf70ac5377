// The Firmware update view: the base chosen, its update's progress and end, the
// check of the update server, a file with its signature, and downloads from links.
'use strict';

(function (K) {
  const store = K.store;
  const t = K.t;
  const h = K.h;
  const button = K.button;

  async function checkServer(key) {
    if (!store.app.settings.serverBaseURI) return K.notice(t('firmware.noServer'));
    K.serverCheck(key, 'checking');
    const answer = await K.newest('checkFirmwareUpdate:' + key, 'checkFirmwareUpdate', key);
    if (answer === undefined) return;
    K.serverCheck(key, K.isError(answer) ? 'failed' : 'checked');
    if (K.failedFor(key, 'error.check', answer)) return;
    // What the server found is kept with the device; read it there (the newest read of
    // the device wins, whichever request made it).
    const applied = await K.loadDevice(key);
    if (applied) K.baseSuccess(key, offersOf(K.findDevice(key)).length ? t('firmware.found') : t('firmware.upToDate'));
  }

  // The check the application's menu asks for: each base of the list is checked, and
  // the message says what came of it (found, nothing newer, or why it failed), or why
  // no base could be checked.
  K.checkEveryBase = async function () {
    const app = store.app;
    if (app.checks.firmware) return;
    if (app.helper !== 'running') return K.problem(t('firmware.checkNeedsHelper'));
    if (!app.settings.serverBaseURI) return K.notice(t('firmware.noServer'));
    const keys = K.listedKeys().filter(function (key) { return !K.isGone(key); });
    if (!keys.length) return K.showMessage('notice', t('firmware.noBaseToCheck'));
    K.checkRuns('firmware', true);
    K.showMessage('notice', t('firmware.checkingAll'), null, { ends: 'firmwareCheck' });
    const found = [];
    let failure = null;
    for (const key of keys) {
      const answer = await K.request('checkFirmwareUpdate', key);
      if (K.isError(answer)) { failure = failure || answer; continue; }
      await K.loadDevice(key);
      const offers = offersOf(K.findDevice(key));
      if (offers.length) found.push({ key: key, versions: offers.map(function (o) { return o.version; }).join(', ') });
    }
    K.checkRuns('firmware', false);
    const m = app.message;
    const mine = !m || m.ends === 'firmwareCheck';
    if (found.length) {
      const text = function () {
        return found.map(function (f) { return t('firmware.foundFor', K.baseName(f.key), f.versions); }).join(' ');
      };
      if (mine) K.showMessage('success', text);
    } else if (failure) {
      const e = K.errorWords(failure, 'error.check');
      if (mine) K.problem(t('common.failed', t('error.check'), e.words), e.detail);
    } else if (mine) {
      K.success(t('firmware.noneNewer'));
    }
  };

  function offersOf(device) {
    const offers = [];
    if (!device) return offers;
    if (device.newFirmwareVersionFP && device.newFirmwareVersionFPURL) {
      offers.push({ part: 'FP', version: device.newFirmwareVersionFP, link: device.newFirmwareVersionFPURL });
    }
    if (device.newFirmwareVersionPP && device.newFirmwareVersionPPURL) {
      offers.push({ part: 'PP', version: device.newFirmwareVersionPP, link: device.newFirmwareVersionPPURL });
    }
    return offers;
  }

  // A text with its detail (the error's kind), as the page shows an end or a problem.
  function withDetail(id, cls, shown) {
    return h('p', { id: id, class: cls }, K.messageText(shown),
      shown.detail ? h('span', { class: 'detail', text: t('error.detail', shown.detail) }) : null);
  }

  // What the base's update shows: its progress while it runs, with Stop where a stop
  // is honoured; its end once it ended (a full bar only for an installed one).
  function progressPart(key) {
    const f = K.updateOf(key);
    const running = K.updateBusy(key);
    const result = K.updateEnd(key);
    return h('div', { id: 'firmware-progress-area' },
      running || (result && result.kind === 'success') ? h('progress', { id: 'firmware-progress', max: '100', value: String(running ? f.percent || 0 : 100) }) : null,
      running ? h('span', { id: 'firmware-percent', text: ' ' + (f.percent || 0) + ' %' }) : null,
      running ? h('p', { id: 'firmware-status', class: 'phase', text: K.updateStateText(f) }) :
        (result ? withDetail('firmware-status', 'result ' + result.kind, result) : null),
      running && f.stopRefused ? withDetail('firmware-stop-refused', 'result error', f.stopRefused) : null,
      K.stopShows(key) ? K.operationButton('stop-firmware-update', t('firmware.stop'), t('firmware.stopping'), function () {
        K.stopFirmwareUpdate(key);
      }, null, false, f.state === 'stopping') : null,
      // An end whose base is not on the bus stays until dismissed.
      result && K.openOutcomes().indexOf(key) >= 0 ? dismissButton(key) : null);
  }
  function dismissButton(key) {
    return button('dismiss-outcome-' + key, t('firmware.dismiss'), function () { K.dismissOutcome(key); });
  }
  // What stands in the way of the file or the links, said beside them.
  function fileProblem(f, at) {
    return f.fileProblem && f.fileProblem.at === at ? withDetail('firmware-' + (at === 'path' ? 'file' : 'link') + '-problem', 'result error', f.fileProblem) : null;
  }

  // The end of an update whose base has no card (it is off the bus), until a person
  // dismisses it.
  K.outcomeLine = function (key) {
    const r = K.updateEnd(key);
    return h('p', { class: 'update-outcome result ' + r.kind, 'data-key': key }, K.messageText(r),
      r.detail ? h('span', { class: 'detail', text: t('error.detail', r.detail) }) : null, ' ', dismissButton(key));
  };

  // Where the signature in the Signature field comes from, as far as the page knows:
  // found beside the firmware file by its read, none found there (the field is
  // empty), or downloaded with it from the signature link (the only other way the
  // field fills without typing). Nothing once the user typed a signature.
  function signatureHint(f) {
    if (!f.info || f.signatureTyped) return null;
    const beside = f.path + '.sig';
    const said = !f.signature ? (f.info.signatureFound === false ? 'firmware.noSignatureBeside' : null) :
      f.signature !== beside ? 'firmware.signatureDownloaded' : f.info.signatureFound === true ? 'firmware.signatureHint' : null;
    return said ? h('p', { id: 'firmware-signature-hint', class: 'hint', text: t(said) }) : null;
  }

  // A base in the selector: its name, and whether it updates or is away.
  function choiceText(k) {
    const updating = K.updatingBase() === k;
    const away = updating ? ' (' + t('state.updating') + ')' : K.isGone(k) ? ' (' + t('state.disconnected') + ')' : '';
    return K.baseName(k) + away;
  }

  K.views['firmware-update'] = function () {
    const key = K.firmwareKey();
    if (!key) {
      return h('section', { id: 'firmware' }, h('h2', { text: t('firmware.title') }),
        h('p', { text: t(store.app.helper !== 'running' ? 'devices.unknown' : 'firmware.noBase') }));
    }
    const f = K.updateOf(key);
    const d = K.findDevice(key);
    const busy = K.updateBusy(key);
    const gone = K.isGone(key);
    // The device service takes one update at a time: none is offered beside another.
    const other = K.updatingBase();
    const otherRuns = !!other && other !== key;
    const info = f.info;
    const offers = offersOf(d);
    const pathId = 'firmware-path';
    const typedPath = K.draftedValue(K.firmwarePathDraft(key), f.path);
    // The selector names the base shown and the base that updates, also when the list
    // does not have them (while the update runs, or before the list is read).
    const listed = K.listedKeys();
    const choices = listed.concat([key, other].filter(function (k, i, all) { return k && listed.indexOf(k) < 0 && all.indexOf(k) === i; }));
    return h('section', { id: 'firmware' }, h('h2', { text: t('firmware.title') }),
      h('label', {}, t('firmware.base') + ' ',
        h('select', { id: 'firmware-device', disabled: busy, onchange: function (e) { location.hash = '#/firmware-update/' + encodeURIComponent(e.target.value); } },
          choices.map(function (k) {
            return h('option', { value: k, text: choiceText(k), selected: k === key ? 'selected' : null });
          }))),
      K.readBeforeInstalled(key) ? h('p', { id: 'firmware-current', class: 'hint', text: t('firmware.currentAfterUpdate') }) :
      d ? h('p', { id: 'firmware-current', class: 'hint', text: d.firmwareVersionPP ? t('firmware.current', d.firmwareVersionFP || t('common.none'), d.firmwareVersionPP)
        : t('firmware.currentBase', d.firmwareVersionFP || t('common.none')) }) : null,
      otherRuns ? h('p', { id: 'firmware-other-update', class: 'hint', text: t('firmware.otherUpdating', K.baseName(other)) }) : null,
      progressPart(key),

      h('div', { class: 'steps' }, h('h3', { text: t('firmware.fromServer') }),
        K.operationButton('check-server-firmware', t('firmware.check'), t('firmware.checkRuns'), function () { checkServer(key); }, null, busy || gone, f.checking),
        f.checking ? h('span', { class: 'hint', text: t('firmware.checking') }) : null,
        offers.length || f.checked ? h('ul', { id: 'firmware-offers', class: 'plain' }, offers.length ? offers.map(function (o) {
          return h('li', { 'data-part': o.part, 'data-link': o.link }, t(o.part === 'FP' ? 'firmware.offerBase' : 'firmware.offerHeadset', o.version) + ' ',
            button('install-offer-' + o.part, t('firmware.install'), function () { K.download(key, o.link, o.link + '.sig', true); }, 'primary', busy || gone || otherRuns));
        }) : h('li', { text: t('firmware.upToDate') })) : null),

      h('div', { class: 'steps' }, h('h3', { text: t('firmware.fromFile') }),
        button('choose-firmware', t('firmware.choose'), function () { K.chooseFirmwareFile(key); }, null, busy),
        h('div', {}, h('label', { for: pathId, text: t('firmware.path') + ' ' }),
          h('input', { id: pathId, class: 'path', value: typedPath, draft: K.firmwarePathDraft(key), 'data-draft': K.firmwarePathDraft(key), disabled: busy,
            // Install follows what the field holds.
            oninput: function (e) { K.firmwarePathEdited(key, e.target.value); K.render(); },
            // Enter reads the path also in a field drawn anew since the typing began
            // (which tells no change of its own); the change it may tell then is read.
            onkeydown: function (e) {
              if (e.key !== 'Enter') return;
              e.target.korvelRead = e.target.value;
              K.readFirmwareFile(key, e.target.value.trim());
            },
            // A change that comes with a press on Install is Install's to read: read
            // now, the file's details would show above Install and move it away from
            // under the pointer before the button is let go, and no click would come.
            onchange: function (e) {
              if (e.target.korvelRead === e.target.value || K.pressedOn('install-file')) return;
              K.readFirmwareFile(key, e.target.value.trim());
            } })),
        fileProblem(f, 'path'),
        info ? h('div', { id: 'firmware-info' },
          K.field(t('firmware.fileModelLabel'), info.modelName || info.deviceIdentifier, 'firmware-model'),
          K.field(t('firmware.fileVersion'), info.buildTime ? (d && d.firmwareVersionFP ?
            t('firmware.fileVersionBeside', info.buildTime, K.firmwareText(d.firmwareVersionFP, d.firmwareBuildDateFP)) : info.buildTime) : null, 'firmware-built'),
          K.field(t('firmware.fileLabel'), t('firmware.fileName', info.fileName || '', info.fileSize || 0))) : null,
        h('div', {}, h('label', { for: 'firmware-signature', text: t('firmware.signature') + ' ' }),
          h('input', { id: 'firmware-signature', class: 'path', value: f.signature, disabled: busy,
            oninput: function (e) { K.firmwareSignatureTyped(key, e.target.value); K.render(); } })),
        signatureHint(f),
        // The path the field holds is read at the click when it is not the file read.
        button('install-file', t('firmware.install'), function () { K.installTypedFile(key); }, 'primary', busy || gone || otherRuns || !K.installable(key)),

        h('details', { id: 'firmware-advanced' }, h('summary', { text: t('firmware.advanced') }),
          h('label', {}, t('firmware.firmwareLink') + ' ', h('input', { id: 'download-firmware-link', class: 'path', draft: true, 'data-draft': '', value: K.draftedValue('download-firmware-link', '') })),
          h('label', {}, t('firmware.signatureLink') + ' ', h('input', { id: 'download-signature-link', class: 'path', draft: true, 'data-draft': '', value: K.draftedValue('download-signature-link', '') })),
          button('start-download', t('firmware.download'), function () {
            K.download(key, K.draftedValue('download-firmware-link', '').trim(), K.draftedValue('download-signature-link', '').trim(), false);
          }, null, busy),
          fileProblem(f, 'links'),
          button('cancel-download', t('firmware.cancelDownload'), function () { K.cancelDownload(key); }))));
  };
})(window.korvelPage = window.korvelPage || {});
