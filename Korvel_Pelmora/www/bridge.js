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
//
//   korvelBridge.handled.replies[name], korvelBridge.handled.events[name]
//       how many answers to `name` (with a callback) and calls of `name` the page
//       has handled: counted once the callback or handler has run and, after it,
//       everything it set going that waits on nothing else (its promise chains)
//       and the drawing of what that changed.
//   korvelBridge.handled.outstanding
//       the requests with a callback whose answer has not been handled so far.
//       The tests wait on these before they look at what the page did.
(function () {
  'use strict';

  const handlers = new Map();
  const pending = new Map();
  const waiting = [];
  let native = null;
  let nextId = 1;
  const handled = { replies: {}, events: {}, outstanding: 0 };
  // Taken before the page's own script runs, which may replace the global.
  const afterwards = window.setTimeout.bind(window);

  // Counted in a task of its own: the promise chains the callback resolved run first
  // (and the requests they send are outstanding by then), and once the page has drawn
  // what they changed (the page sets korvelBridge.afterDrawing).
  function count(table, name, answered) {
    afterwards(function () {
      const counted = function () {
        table[name] = (table[name] || 0) + 1;
        if (answered) handled.outstanding--;
      };
      if (typeof window.korvelBridge.afterDrawing === 'function') window.korvelBridge.afterDrawing(counted);
      else counted();
    }, 0);
  }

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
    if (typeof callback === 'function') {
      pending.set(id, { name: String(name), callback: callback });
      handled.outstanding++;
    }
    const text = data === undefined ? '' : JSON.stringify(data);
    send({ id: id, name: String(name), data: text === undefined ? '' : text });
  }

  function registerHandler(name, handler) {
    handlers.set(String(name), handler);
  }

  function onReply(id, json) {
    const asked = pending.get(id);
    if (asked === undefined) return;
    pending.delete(id);
    const answer = parse(json);
    try {
      asked.callback(answer === undefined ? null : answer);
    } finally {
      count(handled.replies, asked.name, true);
    }
  }

  function onEvent(name, json) {
    const handler = handlers.get(name);
    try {
      if (handler !== undefined) handler(parse(json), function () {});
    } finally {
      count(handled.events, name, false);
    }
  }

  window.korvelBridge = { registerHandler: registerHandler, callHandler: callHandler, connected: false, handled: handled };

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
