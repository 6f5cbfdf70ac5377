// The Diagnostics view: call commands to a base, and finding a base by its name.
'use strict';

(function (K) {
  const app = K.store.app;
  const t = K.t;
  const h = K.h;
  const CALL_COMMANDS = ['ringOn', 'ringOff', 'hookOn', 'hookOff', 'muteOn', 'muteOff', 'hold', 'unhold'];

  async function callCommand(name) {
    const key = document.getElementById('call-device').value;
    const call = Number(K.draftedValue('call-identifier', '1'));
    const answer = await K.request(name, [key, call]);
    if (!K.failed('error.command', answer)) K.success(t('diag.sent', t('diag.' + name), K.baseName(key)));
  }

  // The bases the service sees whose name, as the page shows it, has the words typed
  // (its model, its serial number or both, letter case aside).
  function namedAs(name) {
    const words = name.toLowerCase().split(/\s+/).filter(Boolean);
    const keys = app.lite.map(K.keyOf).concat(K.shownKeys()).filter(function (key, i, all) { return all.indexOf(key) === i; });
    return keys.filter(function (key) {
      const d = K.findDevice(key);
      const shown = [K.baseName(key), d && d.modelNameFP, d && d.deviceId && d.deviceId.serialNumber].filter(Boolean).join(' ').toLowerCase();
      return words.every(function (w) { return shown.indexOf(w) >= 0; });
    });
  }

  // Finds a base by the name the page gives it; a name the page does not know is asked
  // of the device service, which knows the names the bases give the computer.
  async function findBase() {
    const name = K.draftedValue('friendly-name', '').trim();
    if (!name) return K.lookedUp({ empty: true });
    const shown = namedAs(name);
    if (shown.length) return K.lookedUp({ keys: shown });
    const answer = await K.newest('serialKeyFromFriendlyName', 'serialKeyFromFriendlyName', name);
    if (answer === undefined || K.failed('error.lookup', answer)) return;
    // No base of that name answers nothing: said, rather than an empty result.
    K.lookedUp(answer && answer.key ? { keys: [answer.key] } : { notFound: name });
  }

  function lookupText(lookup) {
    if (!lookup) return '';
    if (lookup.empty) return t('diag.enterName');
    if (lookup.notFound !== undefined) return t('diag.notFound', lookup.notFound);
    return lookup.keys.map(function (key) { return K.baseName(key); }).join(', ');
  }

  K.views.diagnostics = function () {
    const keys = app.lite.map(K.keyOf);
    return h('section', { id: 'diagnostics' }, h('h2', { text: t('diag.title') }),
      h('p', { class: 'hint', text: t('diag.intro') }),
      h('label', {}, t('diag.device') + ' ', h('select', { id: 'call-device' },
        keys.map(function (key) { return h('option', { value: key, text: K.baseName(key) }); }))),
      h('label', {}, t('diag.call') + ' ', h('input', { id: 'call-identifier', type: 'number', min: '0', draft: true, 'data-draft': '', value: K.draftedValue('call-identifier', '1') })),
      h('div', {}, CALL_COMMANDS.map(function (c) { return K.button('call-' + c, t('diag.' + c), function () { callCommand(c); }, null, !keys.length); })),
      h('h3', { text: t('diag.lookup') }),
      // Enter in the name finds, as the button does.
      h('form', { id: 'look-up-form', onsubmit: function (e) { e.preventDefault(); findBase(); } },
        h('label', { for: 'friendly-name', text: t('diag.lookupName') + ' ' }),
        h('input', { id: 'friendly-name', draft: true, 'data-draft': '', value: K.draftedValue('friendly-name', ''),
          placeholder: t('diag.lookupPlaceholder') }),
        h('button', { id: 'look-up', type: 'submit' }, t('diag.lookupDo'))),
      K.field(t('diag.found'), lookupText(app.lookup), 'look-up-result'));
  };
})(window.korvelPage = window.korvelPage || {});
