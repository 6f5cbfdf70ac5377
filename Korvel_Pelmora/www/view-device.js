// The view of one base: what it is, its registrations, its settings (drawn from the
// schema the build makes) with Save, and its maintenance commands.
'use strict';

(function (K) {
  const t = K.t;
  const h = K.h;
  const button = K.button;
  // A base the page has not met yet: nothing read, nothing typed.
  const UNREAD = Object.freeze({ device: null, registrations: null, registrationsUnread: false, settings: null, settingsUnread: false,
    edits: Object.freeze({}), refused: Object.freeze({}), restartAsked: null });

  function valueAt(object, path) {
    let v = object;
    for (const part of path.split('.')) {
      if (v === null || typeof v !== 'object' || !(part in v)) return undefined;
      v = v[part];
    }
    return v;
  }
  function setAt(object, path, value) {
    const parts = path.split('.');
    let o = object;
    for (let i = 0; i < parts.length - 1; i++) {
      if (o[parts[i]] === null || typeof o[parts[i]] !== 'object') o[parts[i]] = {};
      o = o[parts[i]];
    }
    o[parts[parts.length - 1]] = value;
  }
  // The server's configuration names settings by the same keys, at any depth.
  function fromServer(settings, path) {
    const server = settings && settings.configFromServer;
    if (!server || typeof server !== 'object') return false;
    const leaf = path.split('.').pop();
    if (valueAt(server, path) !== undefined) return true;
    return JSON.stringify(server).indexOf('"' + leaf + '"') >= 0;
  }

  function settingId(path) { return 'setting-' + path.replace(/\./g, '-'); }

  function control(key, fieldSpec, path, base, edited, disabled) {
    const id = settingId(path);
    const value = edited !== undefined ? edited : base;
    const settings = K.baseIfKnown(key).settings;
    const change = function (v) { K.editSetting(key, path, v, base); };
    switch (fieldSpec.kind) {
      case 'switch':
        return h('input', { id: id, type: 'checkbox', class: 'switch', checked: !!value, disabled: disabled, 'data-kind': 'switch',
          onchange: function (e) { change(e.target.checked); } });
      case 'range': {
        const out = h('span', { class: 'range-value', text: String(value) });
        return h('span', {}, h('input', { id: id, type: 'range', min: String(fieldSpec.min), max: String(fieldSpec.max), step: '1',
          value: String(value), disabled: disabled, 'data-kind': 'range',
          oninput: function (e) { out.textContent = e.target.value; },
          onchange: function (e) { change(Number(e.target.value)); } }), ' ', out);
      }
      case 'language': {
        const codes = (settings && settings.voicePromptLanguages) || [];
        const list = codes.indexOf(value) >= 0 ? codes : codes.concat([value]);
        return h('select', { id: id, disabled: disabled, 'data-kind': 'language', onchange: function (e) { change(Number(e.target.value)); } },
          list.map(function (code) { return h('option', { value: String(code), text: K.languageName(code), selected: code === value ? 'selected' : null }); }));
      }
      case 'choice': {
        const offered = fieldSpec.list ? ((settings && settings[fieldSpec.list]) || []) : fieldSpec.options;
        const list = offered.indexOf(value) >= 0 ? offered : offered.concat([value]);
        return h('select', { id: id, disabled: disabled, 'data-kind': 'choice', onchange: function (e) { change(e.target.value); } },
          list.map(function (o) {
            return h('option', { value: o, text: fieldSpec.list ? o : K.optionLabel(o), selected: o === value ? 'selected' : null });
          }));
      }
      default:
        return h('input', { id: id, value: K.draftedValue(id, value), draft: true, 'data-draft': '', disabled: disabled, 'data-kind': 'text',
          onchange: function (e) { K.forgetDraft(id); change(e.target.value); } });
    }
  }

  // The groups and settings the base reported, each with its control.
  function settingsGroups(key, fields, prefix, values, disabled) {
    const b = K.baseIfKnown(key);
    const rows = [];
    for (const f of fields) {
      const path = prefix ? prefix + '.' + f.key : f.key;
      const base = values ? values[f.key] : undefined;
      if (base === undefined || base === null) continue;  // not reported: not offered
      if (f.kind === 'group') {
        const inner = settingsGroups(key, f.fields, path, base, disabled);
        if (inner.length) rows.push(h('fieldset', { id: 'group-' + path.replace(/\./g, '-') }, h('legend', { text: t('group.' + f.key) }), inner));
        continue;
      }
      if (f.kind === 'language' && typeof base === 'object') continue;  // no language held
      rows.push(h('div', { class: 'setting' + (path in b.edits ? ' changed' : '') + (b.refused[path] ? ' refused' : ''), 'data-path': path },
        h('label', { for: settingId(path), text: t('setting.' + f.key) }),
        control(key, f, path, base, b.edits[path], disabled),
        fromServer(b.settings, path) ? h('span', { class: 'server', text: t('common.fromServer') }) : null));
    }
    return rows;
  }

  function settingsForm(key, disabled) {
    const b = K.baseIfKnown(key) || UNREAD;
    const s = b.settings;
    if (!s) return h('p', { text: t(b.settingsUnread ? 'device.settingsUnread' : 'common.loading') });
    const saving = K.doing(key, 'saving');
    const groups = [];
    for (const g of K.schema.groups) {
      const rows = settingsGroups(key, g.fields, g.key, s[g.key], disabled || saving);
      if (rows.length) groups.push(h('fieldset', { id: 'group-' + g.key, disabled: disabled || saving }, h('legend', { text: t('group.' + g.key) }), rows));
    }
    if (!groups.length) return h('p', { text: t('device.notOffered') });
    const changed = Object.keys(b.edits).length > 0;
    return h('div', { id: 'settings' }, groups,
      K.operationButton('save-settings', t('device.save'), t('device.saving'), function () { saveSettings(key); }, 'primary', disabled || !changed, saving),
      button('revert-settings', t('device.revert'), function () { K.revertSettings(key); }, null, disabled || !changed || saving));
  }

  function shownValue(path, value) {
    if (typeof value === 'boolean') return value ? t('setting.on') : t('setting.off');
    if (path.endsWith('voicePromptLanguage')) return K.languageName(value);
    if (typeof value === 'string') return K.optionLabel(value);
    return String(value);
  }

  async function saveSettings(key) {
    const b = K.baseIfKnown(key);
    const edits = Object.assign({}, b.edits);
    const paths = Object.keys(edits);
    if (!paths.length) return K.baseSuccess(key, t('device.noChanges'));
    // Only what changed goes to the base.
    const changes = {};
    for (const path of paths) setAt(changes, path, edits[path]);
    // What the last save said of itself is over once the next one begins.
    K.endBaseMessage(key, 'save');
    const sent = K.sentCount();
    const doing = K.startDoing(key, 'saving');
    const answer = await K.request('updateSettings', [key, JSON.stringify(changes)]);
    const writeFailed = K.isError(answer);
    // A base that gave no answer took nothing anyone knows of: that is said, the
    // changes stay to be saved again, and no setting is called refused.
    if (K.notAnswering(answer)) {
      K.endDoing(key, doing);
      return K.failedFor(key, 'error.saveSettings', answer);
    }
    // The base's own values afterwards, to see what it took.
    const readBack = await K.newest('getSettings:' + key, 'getSettings', key);
    K.endDoing(key, doing);
    if (K.isError(readBack)) {
      K.failedFor(key, writeFailed ? 'error.saveSettings' : 'error.loadSettings', writeFailed ? answer : readBack);
      return;
    }
    const current = (readBack !== undefined ? readBack : b.settings) || {};
    const notTaken = paths.filter(function (path) {
      return JSON.stringify(valueAt(current, path)) !== JSON.stringify(edits[path]);
    });
    K.settingsSaved(key, readBack !== undefined ? readBack : null, notTaken);
    if (writeFailed && K.applicationFailure(answer)) {
      K.failed('error.saveSettings', answer);
    } else if (notTaken.length) {
      const path = notTaken[0];
      const detail = writeFailed ? K.errorWords(answer).words + ' – ' + answer.apiErrorType : null;
      K.baseProblem(key, t('device.refused', t('setting.' + path.split('.').pop()), shownValue(path, valueAt(current, path))), detail);
    } else if (writeFailed) {
      K.failedFor(key, 'error.saveSettings', answer);
    } else {
      K.answered(key, sent);
      K.baseMessage(key, 'success', t('device.saved'), null, 'save');
    }
  }

  // The headsets registered to the base, as far as a read of them told: none is said
  // only when the base said so, and nothing read before is told of a base that does
  // not answer now.
  function registrationsPart(key, b) {
    const registrations = K.answersNot(key) ? null : b.registrations;
    if (!registrations || !registrations.length) {
      const unread = b.registrationsUnread || K.answersNot(key);
      const said = registrations ? 'device.noRegistrations' : unread ? 'device.registrationsUnread' : 'device.registrationsReading';
      return h('p', { id: 'registrations', class: 'hint', text: t(said) });
    }
    return h('ul', { id: 'registrations', class: 'plain' }, registrations.map(function (reg) {
      return h('li', {}, (reg.modelNamePP || '') + ' — ' + t('device.ipui', reg.ipui && reg.ipui.serialNumber ? reg.ipui.serialNumber : (reg.ipui && reg.ipui.key) || '') +
        ', ' + (reg.isConnected ? t('device.inRange') : t('device.outOfRange')));
    }));
  }

  K.views.device = function (r) {
    const key = r.key;
    const b = K.baseIfKnown(key) || UNREAD;
    const d = b.device;
    const gone = K.isGone(key);
    const s = K.deviceState(key);
    return h('section', { id: 'device', class: gone ? 'disconnected' : '' },
      h('h2', {}, h('span', { id: 'device-model', text: d ? (d.modelNameFP || K.baseName(key)) : K.baseName(key, 'devices.newBase') }),
        h('span', { id: 'device-state', class: 'badge ' + s.cls, text: s.text })),
      gone ? h('p', { id: 'device-gone', class: 'hint', text: t(b.restartAsked !== null || K.updateUnderWay(key) ? 'device.restarting' : 'device.gone') }) : null,
      d ? h('div', {}, K.field(t('devices.serial'), d.deviceId && d.deviceId.serialNumber, 'device-serial'),
        K.field(t('devices.baseFirmware'), K.firmwareText(d.firmwareVersionFP, d.firmwareBuildDateFP), 'device-firmware'),
        d.modelNamePP ? K.field(t('devices.headset'), d.modelNamePP) : null,
        d.modelNamePP ? K.field(t('devices.headsetFirmware'), K.firmwareText(d.firmwareVersionPP, d.firmwareBuildDatePP)) : null,
        K.battery(d) ? K.field(t('devices.battery'), K.battery(d)) : null) : h('p', { text: t('common.loading') }),
      h('h3', { text: t('device.registrations') }),
      registrationsPart(key, b),
      h('h3', { text: t('device.settings') }), settingsForm(key, gone),
      h('h3', { text: t('device.maintenance') }),
      K.operationButton('restart', t('device.restart'), t('device.restartRuns'), function () { K.deviceCommand(key, 'restart', 'device.restarted'); },
        null, gone, K.doing(key, 'restarting')),
      K.operationButton('clear-registrations', t('device.clearRegistrations'), t('device.clearRuns'), function () {
        K.confirmThen(t('device.clearRegistrationsAsk', K.baseName(key)),
          function () { K.deviceCommand(key, 'clearRegistrations', 'device.registrationsCleared'); }, t('device.clearRegistrationsDo'));
      }, 'danger', gone, K.doing(key, 'clearing')),
      K.operationButton('factory-reset', t('device.factoryReset'), t('device.resetRuns'), function () {
        K.confirmThen(t('device.factoryResetAsk', K.baseName(key)),
          function () { K.deviceCommand(key, 'factoryReset', 'device.factoryResetDone'); }, t('device.factoryResetDo'));
      }, 'danger', gone, K.doing(key, 'resetting')),
      ' ',
      gone ? null : h('a', { id: 'update-firmware-link', href: '#/firmware-update/' + encodeURIComponent(key), text: t('devices.update') }));
  };
})(window.korvelPage = window.korvelPage || {});
