// The Devices view: a card per base of the list.
'use strict';

(function (K) {
  const store = K.store;
  const t = K.t;
  const h = K.h;

  K.battery = function (d) {
    if (typeof d.batteryLevel !== 'number') return null;
    return d.batteryCharging ? t('devices.charging', d.batteryLevel) : t('devices.batteryLevel', d.batteryLevel);
  };

  function deviceCard(d) {
    const key = K.keyOf(d);
    const s = K.deviceState(key);
    // A base away for the restart that ends its update is not greyed out: it updates.
    const gone = K.isGone(key) && s.cls !== 'updating';
    const offers = [d.newFirmwareVersionFP, d.newFirmwareVersionPP].filter(Boolean);
    const m = K.baseMessageOf(key);
    const failure = m && m.kind === 'error' ? m : null;
    return h('article', { class: 'card device-card' + (gone ? ' disconnected' : ''), 'data-key': key },
      h('h3', {}, h('span', { class: 'model', text: d.modelNameFP || key }),
        h('span', { class: 'badge state ' + s.cls, text: s.text }),
        offers.length ? h('span', { class: 'badge new', text: t('devices.newFirmware', offers.join(', ')) }) : null),
      K.field(t('devices.serial'), d.deviceId && d.deviceId.serialNumber),
      K.field(t('devices.baseFirmware'), K.firmwareText(d.firmwareVersionFP, d.firmwareBuildDateFP)),
      d.modelNamePP ? K.field(t('devices.headset'), d.modelNamePP) : null,
      d.modelNamePP ? K.field(t('devices.headsetFirmware'), K.firmwareText(d.firmwareVersionPP, d.firmwareBuildDatePP)) : null,
      K.battery(d) ? K.field(t('devices.battery'), K.battery(d)) : null,
      failure ? h('p', { class: 'card-message error', text: K.messageText(failure) }) : null,
      h('div', { class: 'actions' },
        gone ? null : h('a', { href: '#/device/' + encodeURIComponent(key), class: 'open-device', text: t('devices.open') }),
        gone ? null : ' · ',
        gone ? null : h('a', { href: '#/firmware-update/' + encodeURIComponent(key), class: 'update-device', text: t('devices.update') })));
  }

  // A base plugged in while the list cannot be read (another base updates): what its
  // insert event tells, and that the rest follows.
  function insertedCard(key) {
    const b = store.bases[key];
    if (b.device) return deviceCard(b.device);
    const s = K.deviceState(key);
    return h('article', { class: 'card device-card inserted', 'data-key': key },
      h('h3', {}, h('span', { class: 'model', text: key }),
        h('span', { class: 'badge state ' + s.cls, text: s.text })),
      h('p', { class: 'hint', text: t('devices.detailsAfterUpdate') }));
  }

  // Without its helper the page cannot know which bases are plugged in.
  function emptyListText() {
    if (store.app.helper === 'stopped') return t('devices.unknown');
    // Opened while an update runs (the window closed and opened again): the service
    // lists no base until it has ended.
    if (!store.app.listRead && store.app.listBusy) return t('devices.updateRuns');
    return store.app.listRead ? t('devices.none') : t('devices.loading');
  }

  K.views.devices = function () {
    // The base whose update runs keeps its card while it is off the bus for its restart.
    const updating = K.updatingBase();
    const away = updating && !K.listed(updating) && K.baseIfKnown(updating).device ? [K.baseIfKnown(updating).device] : [];
    const cards = store.list.concat(away).map(deviceCard).concat(Object.keys(store.bases).filter(function (key) {
      return store.bases[key].presence === 'inserted' && !K.listed(key) && !(away.length && key === updating);
    }).map(insertedCard));
    return h('section', { id: 'devices' }, h('h2', { text: t('devices.title') }),
      cards.length ? h('div', { id: 'device-list', class: 'cards' }, cards) :
        h('p', { id: 'no-devices', text: emptyListText() }));
  };
})(window.korvelPage = window.korvelPage || {});
