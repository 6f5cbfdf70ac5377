// The element helper, the dialogs and the redraw that keeps the control in use (its
// focus, caret and what was typed) across redraws. What the drawing keeps between
// redraws is in store.view.
'use strict';

(function (K) {
  const view = K.store.view;
  const t = K.t;

  function h(tag, attributes) {
    const el = document.createElement(tag);
    const attrs = attributes || {};
    for (const name of Object.keys(attrs)) {
      const value = attrs[name];
      if (value === undefined || value === null) continue;
      if (name.startsWith('on')) el.addEventListener(name.slice(2), value);
      else if (name === 'text') el.textContent = value;
      else if (name === 'checked' || name === 'disabled' || name === 'value' || name === 'hidden') el[name] = value;
      else el.setAttribute(name, value);
    }
    // What the user typed into this control outlives redraws (kept under its id, or
    // under the name `draft` gives, for a control that is drawn for one base of many).
    const draftKey = typeof attrs.draft === 'string' ? attrs.draft : el.id;
    if (el.id && attrs.draft && Object.prototype.hasOwnProperty.call(view.drafts, draftKey)) {
      el.value = view.drafts[draftKey];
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
    return Object.prototype.hasOwnProperty.call(view.drafts, id) ? view.drafts[id] : fallback;
  };
  K.forgetDraft = function (id) { delete view.drafts[id]; };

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
    view.dialogCancel = onCancel || null;
    dialog.hidden = false;
    if (!dialog.open) dialog.showModal();
    const el = document.getElementById(focusId);
    if (el) el.focus();
  };
  K.closeDialog = function () {
    const dialog = document.getElementById('dialog');
    view.dialogCancel = null;
    if (dialog.open) dialog.close();
    dialog.hidden = true;
  };
  K.confirmThen = function (question, action, confirmText) {
    K.openDialog([h('p', { id: 'confirm-question', text: question }),
      K.button('confirm-yes', confirmText, function () { K.closeDialog(); action(); }, 'danger'),
      K.button('confirm-no', t('common.cancel'), K.closeDialog)], 'confirm-no');
  };

  // ---- drawing --------------------------------------------------------------------------------------

  // What a drawing of the view shows: its markup and the state of its controls (the
  // properties the markup does not hold). Two drawings alike show the same.
  function drawingOf(content) {
    const controls = Array.from(content.querySelectorAll('input, select, textarea, progress')).map(function (el) {
      return [el.id, el.value, el.checked, el.disabled].join('\u0001');
    });
    // An open list is the user's, not the view's.
    return content.outerHTML.replace(/(<details[^>]*?) open=""/g, '$1') + '\u0002' + controls.join('\u0002');
  }

  // Draws the view the address names from the store.
  K.render = function () {
    const main = document.getElementById('view');
    const r = K.route();
    view.firmwareShown = null;
    const draw = K.views[r.page] || K.views.devices;
    const content = draw(r);
    // A view that would show the same stays as it is: the control in use keeps its
    // focus, caret and what was typed into it.
    const drawing = drawingOf(content);
    const same = drawing === view.drawn && !!main.firstChild;
    view.drawn = drawing;
    // The control being used keeps its focus and caret across the redraw; one that an
    // earlier redraw took away (its base gone for a while) gets them back when it is
    // drawn again, unless the user has gone on elsewhere.
    const active = document.activeElement;
    let focused = active && active.id && main.contains(active) ? active.id : null;
    let selection = focused && typeof active.selectionStart === 'number' ? [active.selectionStart, active.selectionEnd] : null;
    if (!focused && view.lostFocus && (!active || active === document.body)) {
      focused = view.lostFocus.id;
      selection = view.lostFocus.selection;
    }
    // A list opened or closed just now is told by its "toggle" event only later.
    for (const d of main.querySelectorAll('details[id]')) { if (d.open) view.openDetails.add(d.id); else view.openDetails.delete(d.id); }
    if (!same) {
      // The control in use leaves the page with its focus: the browser may call that a
      // change of it, which it is not.
      view.redrawing = true;
      try { main.replaceChildren(content); } finally { view.redrawing = false; }
    }
    for (const d of main.querySelectorAll('details[id]')) d.open = view.openDetails.has(d.id);
    if (focused) {
      const el = document.getElementById(focused);
      if (el && main.contains(el)) el.focus();
      if (el && document.activeElement === el) {
        view.lostFocus = null;
        if (selection && typeof el.setSelectionRange === 'function') {
          try { el.setSelectionRange(selection[0], selection[1]); } catch (e) { /* not a text control */ }
        }
      } else {
        view.lostFocus = { id: focused, selection: selection };
      }
    }
    for (const a of document.querySelectorAll('nav a')) {
      a.classList.toggle('current', a.getAttribute('href').slice(2).split('/')[0] === (r.page === 'device' ? 'devices' : r.page));
    }
    K.drawMessage();
  };
  K.views = {};

  // The document's listeners that keep drafts, focus and open lists. What was typed
  // is kept before the control's own listener runs, so that a redraw it makes keeps it.
  K.watchDrawing = function () {
    document.addEventListener('input', function (e) {
      const el = e.target;
      if (el && el.id && el.hasAttribute('data-draft')) view.drafts[el.getAttribute('data-draft') || el.id] = el.value;
      // What the view shows now includes what was typed: a redraw that would show
      // the same leaves it alone.
      const main = document.getElementById('view');
      if (el && main.firstChild && main.contains(el)) view.drawn = drawingOf(main.firstChild);
    }, true);
    for (const name of ['change', 'blur', 'focusout']) {
      document.addEventListener(name, function (e) { if (view.redrawing) e.stopImmediatePropagation(); }, true);
    }
    document.addEventListener('focusin', function () { if (!view.redrawing) view.lostFocus = null; }, true);
    document.addEventListener('mousedown', function () { view.lostFocus = null; }, true);
    document.addEventListener('toggle', function (e) {
      const d = e.target;
      if (!d || d.tagName !== 'DETAILS' || !d.id || view.redrawing) return;
      if (d.open) view.openDetails.add(d.id); else view.openDetails.delete(d.id);
    }, true);
    document.getElementById('dialog').addEventListener('cancel', function (e) {
      e.preventDefault();
      const cancel = view.dialogCancel;
      K.closeDialog();
      if (cancel) cancel();
    });
  };
})(window.korvelPage = window.korvelPage || {});
