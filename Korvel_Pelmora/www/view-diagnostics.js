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

  async function lookUpFriendlyName() {
    const name = K.draftedValue('friendly-name', '');
    const answer = await K.newest('serialKeyFromFriendlyName', 'serialKeyFromFriendlyName', name);
    if (answer === undefined || K.failed('error.lookup', answer)) return;
    // No base of that name answers nothing: said, rather than an empty result.
    app.lookup = answer && answer.key ? answer : { notFound: name };
    K.render();
  }

  function lookupText(lookup) {
    if (!lookup) return '';
    if (lookup.notFound !== undefined) return t('diag.notFound', lookup.notFound);
    const d = app.lite.find(function (x) { return K.keyOf(x) === lookup.key; });
    return d ? t('diag.foundBase', d.modelName || '', (d.deviceId && d.deviceId.serialNumber) || lookup.key) : lookup.key;
  }

  K.views.diagnostics = function () {
    const keys = app.lite.map(K.keyOf);
    return h('section', { id: 'diagnostics' }, h('h2', { text: t('diag.title') }),
      h('p', { class: 'hint', text: t('diag.intro') }),
      h('label', {}, t('diag.device') + ' ', h('select', { id: 'call-device' },
        app.lite.map(function (d) { return h('option', { value: K.keyOf(d), text: (d.modelName || '') + ' — ' + K.keyOf(d) }); }))),
      h('label', {}, t('diag.call') + ' ', h('input', { id: 'call-identifier', type: 'number', min: '0', draft: true, 'data-draft': '', value: K.draftedValue('call-identifier', '1') })),
      h('div', {}, CALL_COMMANDS.map(function (c) { return K.button('call-' + c, t('diag.' + c), function () { callCommand(c); }, null, !keys.length); })),
      h('h3', { text: t('diag.lookup') }),
      h('input', { id: 'friendly-name', draft: true, 'data-draft': '', value: K.draftedValue('friendly-name', '') }),
      K.button('look-up', t('diag.lookupDo'), lookUpFriendlyName),
      K.field(t('diag.found'), lookupText(app.lookup), 'look-up-result'));
  };
})(window.korvelPage = window.korvelPage || {});
