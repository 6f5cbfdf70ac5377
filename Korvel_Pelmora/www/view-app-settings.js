// The Application settings view: how often to look for updates, the tray, the
// addresses of the update server and the application's feed, the softphone, the
// application's own updates and the licences.
'use strict';

(function (K) {
  const app = K.store.app;
  const t = K.t;
  const h = K.h;
  const button = K.button;
  const SOFTPHONE = 'Avaya Equinox® / Avaya IX™ Workplace';
  const INTERVALS = [0, 1, 2, 3, 4, 7];
  // The address fields: their control, their setting and their label.
  const ADDRESS_FIELDS = [['app-server', 'serverBaseURI', 'app.server'], ['app-feed', 'toolUpdatesURI', 'app.feed']];
  // The application's answer when the settings did not reach the disk (a full disk):
  // no value was refused, and saving each by itself would fail alike.
  const NOT_SAVED = 'ERROR_SETTINGS_NOT_SAVED';
  function notSaved(answer) { return K.isError(answer) && answer.apiErrorType === NOT_SAVED; }

  K.loadApplicationSettings = async function () {
    const settings = await K.newest('getApplicationSettings', 'getApplicationSettings');
    if (settings === undefined || K.failed('error.appSettings', settings)) return;
    K.appSettingsRead(settings || {});
  };

  // Settings changed elsewhere (the tray's menu).
  K.applicationSettingsChanged = function (settings) {
    K.endMessage('appCheck');
    K.appSettingsChanged(settings);
  };

  function appValue(name) {
    return name in app.edits ? app.edits[name] : app.settings[name];
  }

  async function saveApplicationSettings() {
    for (const [id, name] of ADDRESS_FIELDS) {
      if (K.hasDraft(id)) K.appEdit(name, K.draftedValue(id, '').trim() || null);
    }
    // Only what the user changed: a value changed meanwhile elsewhere (the tray's menu) stays.
    const changes = Object.assign({}, app.edits);
    const names = Object.keys(changes);
    if (!names.length) return K.success(t('device.noChanges'));
    K.appSaving(true);
    // The application takes the settings of one Save all or none: refused together,
    // each is saved by itself, so that one refused value (an address left in a field)
    // does not hold back the others.
    let answer = await K.request('updateApplicationSettings', JSON.stringify(changes));
    const refused = {};
    let unsaved = notSaved(answer) ? answer : null;
    if (K.isError(answer) && !unsaved && names.length > 1) {
      answer = null;
      for (const name of names) {
        const one = {};
        one[name] = changes[name];
        const alone = await K.request('updateApplicationSettings', JSON.stringify(one));
        if (notSaved(alone)) unsaved = alone;
        else if (K.isError(alone)) refused[name] = true;
        if (K.isError(alone)) answer = alone;
      }
    } else if (K.isError(answer) && !unsaved) {
      refused[names[0]] = true;
    }
    await K.loadApplicationSettings();
    K.appSaving(false);
    const notTaken = names.filter(function (name) {
      return refused[name] || JSON.stringify(app.settings[name]) !== JSON.stringify(changes[name]);
    });
    // What was taken is no edit any more; a refused value stays in its field to be corrected.
    for (const f of ADDRESS_FIELDS) if (notTaken.indexOf(f[1]) < 0 && names.indexOf(f[1]) >= 0) K.forgetDraft(f[0]);
    // What did not reach the disk stays in its field as typed, not marked as refused.
    K.appSaved(names, notTaken, unsaved ? notTaken.filter(function (name) { return !refused[name]; }) : []);
    if (!notTaken.length) return K.success(t('app.saved'));
    const addresses = ADDRESS_FIELDS.filter(function (f) { return app.refused[f[1]]; }).map(function (f) { return t(f[2]); });
    const reason = unsaved && Array.isArray(unsaved.messageParams) && typeof unsaved.messageParams[0] === 'string' ? unsaved.messageParams[0] : '';
    const parts = [];
    if (addresses.length === 2) parts.push(t('app.badAddresses', addresses[0], addresses[1]));
    if (addresses.length === 1) parts.push(t('app.badAddress', addresses[0]));
    if (unsaved) parts.push(t('app.notSaved', reason));
    if (!parts.length) parts.push(t('common.failed', t('error.saveAppSettings'), t('error.saveAppSettings.ERROR_UNKNOWN')));
    let text = parts.join(' ');
    if (notTaken.length < names.length) text += ' ' + t('app.otherSaved');
    K.problem(text, K.isError(answer) ? K.errorWords(answer).detail : null);
  }

  async function switchSoftphone(enabled) {
    const answer = await K.request('updateSoftphoneState', [SOFTPHONE, enabled]);
    if (K.failed('error.softphone', answer)) return;
    K.success(t(enabled ? 'app.softphoneOn' : 'app.softphoneOff'));
    await K.loadApplicationSettings();
  }

  async function checkApplicationUpdate() {
    if (!app.settings.toolUpdatesURI) return K.problem(t('app.noFeed'));
    K.checkRuns('app', true);
    const answer = await K.request('checkApplicationUpdate');
    K.checkRuns('app', false);
    // The application tells what came of the check in a window of its own, and the
    // page is told nothing of its end: the notice says only what stays true (that the
    // check was started), and goes when that window is gone (this one has the focus
    // again) or the check brought new settings.
    if (!K.failed('error.checkApp', answer)) K.showMessage('notice', t('app.checkStarted'), null, { ends: 'appCheck' });
  }
  async function loadLicences() {
    const licences = await K.request('getThirdPartyLicenses');
    if (K.failed('error.licences', licences)) return;
    K.licencesRead(licences);
  }

  async function openLink(url) {
    const answer = await K.request('openUrl', url);
    if (K.isError(answer)) K.problem(t('app.cannotOpen'), K.errorWords(answer).detail);
  }

  K.views['application-settings'] = function () {
    const s = app.settings;
    const interval = appValue('updateTimeInterval');
    return h('section', { id: 'application-settings' }, h('h2', { text: t('app.titleSettings') }),
      h('fieldset', {},
        h('label', {}, t('app.interval') + ' ', h('select', { id: 'app-interval', onchange: function (e) { K.appEdit('updateTimeInterval', Number(e.target.value)); } },
          INTERVALS.map(function (i) { return h('option', { value: String(i), text: t('app.interval.' + i), selected: i === interval ? 'selected' : null }); }))),
        h('label', {}, h('input', { id: 'app-menu-bar', type: 'checkbox', checked: appValue('showsInMenuBar') !== false,
          onchange: function (e) { K.appEdit('showsInMenuBar', e.target.checked); } }), ' ' + t('app.menuBar')),
        h('label', {}, t('app.server') + ' ', h('input', { id: 'app-server', class: 'path' + (app.refused.serverBaseURI ? ' refused' : ''), draft: true, 'data-draft': '', value: K.draftedValue('app-server', s.serverBaseURI || '') })),
        h('label', {}, t('app.feed') + ' ', h('input', { id: 'app-feed', class: 'path' + (app.refused.toolUpdatesURI ? ' refused' : ''), draft: true, 'data-draft': '', value: K.draftedValue('app-feed', s.toolUpdatesURI || '') })),
        K.operationButton('save-app-settings', t('app.save'), t('device.saving'), saveApplicationSettings, 'primary', false, app.saving)),
      h('h3', { text: t('app.softphone') }),
      h('label', {}, h('input', { id: 'softphone-enabled', type: 'checkbox', checked: !!s.isAvayaEquinoxEnabled,
        onchange: function (e) { switchSoftphone(e.target.checked); } }), ' ' + SOFTPHONE),
      K.field(t('app.softphoneConnected'), s.isAvayaEquinoxConnected ? t('common.yes') : t('common.no'), 'softphone-connected'),
      K.field(t('app.teamsConnected'), s.isMSTeamsConnected ? t('common.yes') : t('common.no'), 'teams-connected'),
      h('h3', { text: t('app.updates') }),
      K.field(t('app.version'), s.appVersion, 'app-version'),
      K.field(t('app.newVersion'), s.newApplicationVersion || t('app.noNewVersion'), 'new-version'),
      K.operationButton('check-app-update', t('app.checkUpdate'), t('app.checkRuns'), checkApplicationUpdate, null, false, !!app.checks.app),
      h('h3', { text: t('app.licences') }),
      button('show-licences', t('app.showLicences'), loadLicences),
      h('ul', { id: 'licences', class: 'plain' }, app.licences.map(function (l) {
        return h('li', {}, (l.name || '') + (l.version ? ' ' + l.version : '') + ' (' + (l.license || '') + ') ',
          l.homepage || l.url ? button('', t('app.website'), function () { openLink(l.homepage || l.url); }) : null);
      })),
      button('open-support', t('app.support'), function () { openLink('https://support.korvel.example/'); }),
      h('footer', { class: 'view-footer' }, h('a', { id: 'nav-diagnostics', href: '#/diagnostics', text: t('app.diagnostics') })));
  };
})(window.korvelPage = window.korvelPage || {});
