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

  // What a card says of its base besides its details: how its update goes while it
  // runs (the step and how far, also while the base restarts); else its failure, or
  // the end of its update while that is news.
  function cardNews(key) {
    if (K.isUpdating(key)) {
      const f = K.updateOf(key);
      return h('p', { class: 'card-update phase' }, K.updateStateText(f) + (K.updateUnderWay(key) ? ' ' + (f.percent || 0) + ' %' : ''));
    }
    const m = K.baseMessageOf(key);
    return m && (m.kind === 'error' || m.ends === 'update') ? h('p', { class: 'card-message ' + m.kind, text: K.messageText(m) }) : null;
  }

  // Another base of the same model has a card too: each is named by its serial as well.
  function sameModelShown(key) {
    const model = K.findDevice(key).modelNameFP;
    return K.shownKeys().some(function (k) { return k !== key && !!K.findDevice(k) && K.findDevice(k).modelNameFP === model; });
  }

  function deviceCard(key) {
    const d = K.findDevice(key);
    if (!d) return newBaseCard(key);
    const s = K.deviceState(key);
    // A base away for the restart that ends its update is not greyed out: it updates.
    const gone = K.isGone(key) && s.cls !== 'updating';
    const offers = [d.newFirmwareVersionFP, d.newFirmwareVersionPP].filter(Boolean);
    return h('article', { class: 'card device-card' + (gone ? ' disconnected' : ''), 'data-key': key },
      h('h3', {}, h('span', { class: 'model', text: sameModelShown(key) ? K.baseName(key) : d.modelNameFP || K.baseName(key) }),
        h('span', { class: 'badge state ' + s.cls, text: s.text }),
        offers.length ? h('span', { class: 'badge new', text: t('devices.newFirmware', offers.join(', ')) }) : null),
      K.field(t('devices.serial'), d.deviceId && d.deviceId.serialNumber),
      K.field(t('devices.baseFirmware'), K.firmwareText(d.firmwareVersionFP, d.firmwareBuildDateFP)),
      d.modelNamePP ? K.field(t('devices.headset'), d.modelNamePP) : null,
      d.modelNamePP ? K.field(t('devices.headsetFirmware'), K.firmwareText(d.firmwareVersionPP, d.firmwareBuildDatePP)) : null,
      K.battery(d) ? K.field(t('devices.battery'), K.battery(d)) : null,
      cardNews(key),
      h('div', { class: 'actions' },
        gone ? null : h('a', { href: '#/device/' + encodeURIComponent(key), class: 'open-device', text: t('devices.open') }),
        gone ? null : ' · ',
        gone ? null : h('a', { href: '#/firmware-update/' + encodeURIComponent(key), class: 'update-device', text: t('devices.update') })));
  }

  // A base the page has not read yet: plugged in (what its insert event tells, and that
  // the rest follows, once the update of another base has ended when one runs), or the
  // base a busy answer named as updating.
  function newBaseCard(key) {
    const s = K.deviceState(key);
    const another = Object.keys(store.bases).some(function (k) { return k !== key && K.isUpdating(k); });
    return h('article', { class: 'card device-card inserted', 'data-key': key },
      h('h3', {}, h('span', { class: 'model', text: K.baseName(key, 'devices.newBase') }),
        h('span', { class: 'badge state ' + s.cls, text: s.text })),
      cardNews(key) || h('p', { class: 'hint', text: t(another ? 'devices.detailsAfterUpdate' : 'devices.reading') }));
  }

  // Without its helper the page cannot know which bases are plugged in.
  function emptyListText() {
    if (store.app.helper === 'stopped') return t('devices.unknown');
    if (store.app.helper === 'starting') return t('devices.helperStarting');
    return store.app.listRead ? t('devices.none') : t('devices.loading');
  }

  K.views.devices = function () {
    const cards = K.shownKeys().map(deviceCard);
    const outcomes = K.openOutcomes();
    // Opened while an update runs (the window closed and opened again): the service
    // lists no base until it has ended.
    const othersLater = !store.app.listRead && !!K.updatingBase();
    return h('section', { id: 'devices' }, h('h2', { text: t('devices.title') }),
      // The ends of updates whose base has no card, each until dismissed.
      outcomes.length ? h('div', { id: 'update-outcomes' }, outcomes.map(K.outcomeLine)) : null,
      cards.length ? h('div', { id: 'device-list', class: 'cards' }, cards) :
        h('p', { id: 'no-devices', text: emptyListText() }),
      othersLater ? h('p', { id: 'others-after-update', class: 'hint', text: t('devices.othersAfterUpdate') }) : null);
  };
})(window.korvelPage = window.korvelPage || {});
