// The element helper, the dialogs and the drawing: once per frame, the view the
// address names is drawn from the store and laid over what the page shows, element
// by element, so that the control in use keeps its focus, caret and what was typed.
'use strict';

(function (K) {
  const t = K.t;
  // The drawing's own memory, which is the page's and not the store's: what the user
  // typed into a control (its draft), the lists opened, the focus a drawing took.
  const drawing = {
    drafts: {},               // control id -> what the user typed
    lostFocus: null,          // {id, selection} a drawing took the focus from
    openDetails: new Set(),   // <details> ids the user opened
    dialogCancel: null,
    patching: false,          // a drawing is being laid over the page
    scheduled: false,
    frame: 0,
    timer: 0,
    afterwards: [],           // run once the next drawing is done
    pressed: null,            // the id of the element a mouse button is held down on
  };

  // An element's handlers: one listener per event type that calls the handler the
  // newest drawing gave, so that an element kept across drawings acts on what is now.
  function on(el, type, handler) {
    if (!el.korvelHandlers) el.korvelHandlers = {};
    if (!(type in el.korvelHandlers)) {
      el.addEventListener(type, function (e) {
        const current = el.korvelHandlers[type];
        if (current) return current.call(el, e);
      });
    }
    el.korvelHandlers[type] = handler;
  }

  function h(tag, attributes) {
    const el = document.createElement(tag);
    const attrs = attributes || {};
    for (const name of Object.keys(attrs)) {
      const value = attrs[name];
      if (value === undefined || value === null) continue;
      if (name.startsWith('on')) on(el, name.slice(2), value);
      else if (name === 'text') el.textContent = value;
      else if (name === 'checked' || name === 'disabled' || name === 'value' || name === 'hidden') el[name] = value;
      else if (name !== 'draft') el.setAttribute(name, value);
    }
    // What the user typed into this control outlives drawings (kept under its id, or
    // under the name `draft` gives, for a control that is drawn for one base of many).
    const draftKey = typeof attrs.draft === 'string' ? attrs.draft : el.id;
    if (el.id && attrs.draft && Object.prototype.hasOwnProperty.call(drawing.drafts, draftKey)) {
      el.value = drawing.drafts[draftKey];
    }
    for (let i = 2; i < arguments.length; i++) append(el, arguments[i]);
    return el;
  }
  function append(el, child) {
    if (child === null || child === undefined || child === false) return;
    if (Array.isArray(child)) return child.forEach(function (c) { append(el, c); });
    el.appendChild(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  K.h = h;

  K.field = function (label, value, id) {
    return h('div', { class: 'field' }, h('span', { class: 'label', text: label }),
      h('span', { class: 'value', id: id, text: value === undefined || value === null || value === '' ? t('common.none') : String(value) }));
  };

  K.button = function (id, text, onclick, cls, disabled) {
    return h('button', { id: id, type: 'button', onclick: onclick, class: cls, disabled: !!disabled }, text);
  };
  // A button for an operation that may run: while it runs the button says so
  // ("Saving…") and takes no clicks until the answer.
  K.operationButton = function (id, text, runningText, onclick, cls, disabled, running) {
    return h('button', { id: id, type: 'button', onclick: onclick, class: cls, disabled: !!(disabled || running),
      'aria-busy': running ? 'true' : null }, running ? runningText : text);
  };

  K.draftedValue = function (id, fallback) {
    return Object.prototype.hasOwnProperty.call(drawing.drafts, id) ? drawing.drafts[id] : fallback;
  };
  // Whether a mouse button is held down on the element `id` now (pressed, not yet let go).
  K.pressedOn = function (id) { return drawing.pressed === id; };
  K.hasDraft = function (id) { return Object.prototype.hasOwnProperty.call(drawing.drafts, id); };
  K.forgetDraft = function (id) { delete drawing.drafts[id]; };

  K.route = function () {
    const hash = window.location.hash || '#/devices';
    const parts = hash.slice(2).split('/');
    return { page: parts[0] || 'devices', key: parts[1] ? decodeURIComponent(parts[1]) : null };
  };

  // ---- dialogs -----------------------------------------------------------------------------------

  // A dialog is modal: it takes the focus (on its safe choice), the page behind takes
  // no clicks or keys while it is open, and Escape closes it as its cancel button does.
  K.openDialog = function (children, focusId, onCancel) {
    const dialog = document.getElementById('dialog');
    dialog.replaceChildren.apply(dialog, children);
    drawing.dialogCancel = onCancel || null;
    dialog.hidden = false;
    if (!dialog.open) dialog.showModal();
    const el = document.getElementById(focusId);
    if (el) el.focus();
  };
  K.closeDialog = function () {
    const dialog = document.getElementById('dialog');
    drawing.dialogCancel = null;
    if (dialog.open) dialog.close();
    dialog.hidden = true;
  };
  K.confirmThen = function (question, action, confirmText) {
    K.openDialog([h('p', { id: 'confirm-question', text: question }),
      K.button('confirm-yes', confirmText, function () { K.closeDialog(); action(); }, 'danger'),
      K.button('confirm-no', t('common.cancel'), K.closeDialog)], 'confirm-no');
  };

  // ---- laying a drawing over the page ---------------------------------------------------------------

  // Two nodes are the same element drawn again: same kind, same id and key.
  function alike(a, b) {
    if (a.nodeType !== b.nodeType || a.nodeName !== b.nodeName) return false;
    if (a.nodeType !== Node.ELEMENT_NODE) return true;
    return a.id === b.id && a.getAttribute('data-key') === b.getAttribute('data-key');
  }
  // Makes `old` show what `drawn` shows, keeping `old` and each child alike.
  function patch(old, drawn) {
    if (old.nodeType !== Node.ELEMENT_NODE) {
      if (old.nodeValue !== drawn.nodeValue) old.nodeValue = drawn.nodeValue;
      return;
    }
    for (const a of Array.from(old.attributes)) {
      // An open list is the user's, not the drawing's.
      if (a.name === 'open' && old.nodeName === 'DETAILS') continue;
      if (!drawn.hasAttribute(a.name)) old.removeAttribute(a.name);
    }
    for (const a of Array.from(drawn.attributes)) {
      if (old.getAttribute(a.name) !== a.value) old.setAttribute(a.name, a.value);
    }
    const handlers = drawn.korvelHandlers || {};
    for (const type of Object.keys(old.korvelHandlers || {})) if (!(type in handlers)) old.korvelHandlers[type] = null;
    for (const type of Object.keys(handlers)) on(old, type, handlers[type]);
    patchChildren(old, drawn);
    // What the markup does not hold: the state of the controls.
    if ('value' in drawn && ['INPUT', 'SELECT', 'TEXTAREA', 'PROGRESS'].indexOf(drawn.nodeName) >= 0 && old.value !== drawn.value) old.value = drawn.value;
    if (drawn.nodeName === 'INPUT' && old.checked !== drawn.checked) old.checked = drawn.checked;
    if ('disabled' in drawn && old.disabled !== drawn.disabled) old.disabled = drawn.disabled;
  }
  function patchChildren(old, drawn) {
    const olds = Array.from(old.childNodes);
    const news = Array.from(drawn.childNodes);
    news.forEach(function (n, i) {
      const o = olds[i];
      if (o && alike(o, n)) patch(o, n);
      else if (o) old.replaceChild(n, o);
      else old.appendChild(n);
    });
    for (let i = news.length; i < olds.length; i++) old.removeChild(olds[i]);
  }
  // Lays `drawn` over the element `el` (the view, or a part of the page around it).
  function lay(el, drawn) {
    drawing.patching = true;
    try {
      if (el.firstChild && drawn && alike(el.firstChild, drawn) && el.childNodes.length === 1) patch(el.firstChild, drawn);
      else if (drawn) el.replaceChildren(drawn);
      else el.replaceChildren();
    } finally { drawing.patching = false; }
  }
  K.layOver = lay;

  // ---- drawing ---------------------------------------------------------------------------------------

  // Asks for a drawing: one comes with the next frame, however many transitions asked
  // (and, should no frame come while the window is hidden, a moment later).
  K.render = function () {
    if (drawing.scheduled) return;
    drawing.scheduled = true;
    drawing.frame = window.requestAnimationFrame(draw);
    drawing.timer = window.setTimeout(draw, 100);
  };
  // Whether a drawing was asked for and has not come yet.
  K.drawingAsked = function () { return drawing.scheduled; };
  // Runs `then` once the drawing asked for so far is done.
  K.afterDrawing = function (then) {
    if (drawing.scheduled) drawing.afterwards.push(then);
    else then();
  };

  // Draws the view the address names from the store, and the parts around it.
  function draw() {
    window.cancelAnimationFrame(drawing.frame);
    window.clearTimeout(drawing.timer);
    drawing.scheduled = false;
    const main = document.getElementById('view');
    const r = K.route();
    const view = K.views[r.page] || K.views.devices;
    const content = view(r);
    // The control being used keeps its focus and caret; one that an earlier drawing
    // took away (its base gone for a while) gets them back when it is drawn again,
    // unless the user has gone on elsewhere.
    const active = document.activeElement;
    let focused = active && active.id && main.contains(active) ? active.id : null;
    let selection = focused && typeof active.selectionStart === 'number' ? [active.selectionStart, active.selectionEnd] : null;
    if (!focused && drawing.lostFocus && (!active || active === document.body)) {
      focused = drawing.lostFocus.id;
      selection = drawing.lostFocus.selection;
    }
    // A list opened or closed just now is told by its "toggle" event only later.
    for (const d of main.querySelectorAll('details[id]')) { if (d.open) drawing.openDetails.add(d.id); else drawing.openDetails.delete(d.id); }
    lay(main, content);
    for (const d of main.querySelectorAll('details[id]')) d.open = drawing.openDetails.has(d.id);
    if (focused && document.activeElement !== document.getElementById(focused)) {
      const el = document.getElementById(focused);
      if (el && main.contains(el)) el.focus();
      if (el && document.activeElement === el) {
        drawing.lostFocus = null;
        if (selection && typeof el.setSelectionRange === 'function') {
          try { el.setSelectionRange(selection[0], selection[1]); } catch (e) { /* not a text control */ }
        }
      } else {
        drawing.lostFocus = { id: focused, selection: selection };
      }
    } else if (focused) {
      drawing.lostFocus = null;
    }
    for (const a of document.querySelectorAll('nav a')) {
      a.classList.toggle('current', a.getAttribute('href').slice(2).split('/')[0] === (r.page === 'device' ? 'devices' : r.page));
    }
    K.drawAround();
    for (const then of drawing.afterwards.splice(0)) then();
  }
  K.views = {};

  // The document's listeners that keep drafts, focus and open lists. What was typed
  // is kept before the control's own listener runs, so that a drawing it asks for keeps it.
  K.watchDrawing = function () {
    document.addEventListener('input', function (e) {
      const el = e.target;
      if (el && el.id && el.hasAttribute('data-draft')) drawing.drafts[el.getAttribute('data-draft') || el.id] = el.value;
    }, true);
    // A control in use that leaves the page with a drawing loses its focus: the browser
    // may call that a change of it, which it is not.
    for (const name of ['change', 'blur', 'focusout']) {
      document.addEventListener(name, function (e) { if (drawing.patching) e.stopImmediatePropagation(); }, true);
    }
    document.addEventListener('focusin', function () { if (!drawing.patching) drawing.lostFocus = null; }, true);
    document.addEventListener('mousedown', function (e) {
      drawing.lostFocus = null;
      const held = e.target && e.target.closest ? e.target.closest('[id]') : null;
      drawing.pressed = held ? held.id : null;
    }, true);
    document.addEventListener('mouseup', function () { drawing.pressed = null; }, true);
    document.addEventListener('toggle', function (e) {
      const d = e.target;
      if (!d || d.tagName !== 'DETAILS' || !d.id || drawing.patching) return;
      if (d.open) drawing.openDetails.add(d.id); else drawing.openDetails.delete(d.id);
    }, true);
    document.getElementById('dialog').addEventListener('cancel', function (e) {
      e.preventDefault();
      const cancel = drawing.dialogCancel;
      K.closeDialog();
      if (cancel) cancel();
    });
  };
})(window.korvelPage = window.korvelPage || {});
