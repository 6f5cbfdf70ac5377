// The page's side of the script bridge to the application.
//
//   korvelBridge.registerHandler(name, handler)
//       handler(data, respond) is called when the application calls `name`;
//       respond(answer) is always given (the application ignores answers).
//   korvelBridge.callHandler(name[, data][, callback])
//       asks the application for `name` with `data` (left out: no data);
//       callback(answer) gets the application's answer (null for none).
//
// Calls made before the web channel is up wait and go out in order once it is.
(function () {
  'use strict';

  const handlers = new Map();
  const pending = new Map();
  const waiting = [];
  let native = null;
  let nextId = 1;

  function parse(text) {
    if (text === '' || text === undefined || text === null) return undefined;
    try {
      return JSON.parse(text);
    } catch (e) {
      return undefined;
    }
  }

  function send(message) {
    if (native === null) {
      waiting.push(message);
      return;
    }
    native.call(message.id, message.name, message.data);
  }

  function callHandler(name, data, callback) {
    if (typeof data === 'function' && callback === undefined) {
      callback = data;
      data = undefined;
    }
    const id = String(nextId++);
    if (typeof callback === 'function') pending.set(id, callback);
    const text = data === undefined ? '' : JSON.stringify(data);
    send({ id: id, name: String(name), data: text === undefined ? '' : text });
  }

  function registerHandler(name, handler) {
    handlers.set(String(name), handler);
  }

  function onReply(id, json) {
    const callback = pending.get(id);
    if (callback === undefined) return;
    pending.delete(id);
    const answer = parse(json);
    callback(answer === undefined ? null : answer);
  }

  function onEvent(name, json) {
    const handler = handlers.get(name);
    if (handler === undefined) return;
    handler(parse(json), function () {});
  }

  window.korvelBridge = { registerHandler: registerHandler, callHandler: callHandler, connected: false };

  new QWebChannel(qt.webChannelTransport, function (channel) {
    native = channel.objects.bridge;
    native.reply.connect(onReply);
    native.event.connect(onEvent);
    while (waiting.length > 0) {
      const message = waiting.shift();
      native.call(message.id, message.name, message.data);
    }
    window.korvelBridge.connected = true;
    window.dispatchEvent(new Event('korvelbridgeready'));
  });
})();
