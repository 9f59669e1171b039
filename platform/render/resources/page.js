// Behaviour shared by every rendered page: the page lock, submits carrying a control's
// event, browser-side field validation and the start-up alerts.
var acesso = (function () {
  'use strict';

  var lockOnSubmit = true;
  var ready = false;       // start-up has finished: clicks may submit
  var submitting = false;  // this page has been sent; nothing may send it again

  function theForm() {
    return document.forms[0];
  }

  function showLock(on) {
    var layer = document.getElementById('IW_Lock');
    if (!layer) return;
    var classes = layer.className.replace(/(^|\s)iw-on(?=\s|$)/g, '');
    layer.className = on ? classes + ' iw-on' : classes;
  }

  // Runs `fn` once the browser has had a chance to paint, so an alert shows over the page.
  function afterPaint(fn) {
    if (window.requestAnimationFrame) {
      window.requestAnimationFrame(function () { window.setTimeout(fn, 0); });
    } else {
      window.setTimeout(fn, 0);
    }
  }

  function validate() {
    var elements = theForm().elements;
    for (var i = 0; i < elements.length; i++) {
      var field = elements[i];
      var name = field.getAttribute('data-iw-required');
      if (name !== null && field.value === '') {
        window.alert(name + ' is a required field.');
        field.focus();
        return false;
      }
    }
    return true;
  }

  // Sends the page with `action` as the event's control; at most once per page.
  function submit(action, param, validateFirst) {
    if (!ready || submitting) return false;
    if (validateFirst && !validate()) return false;
    submitting = true;
    var form = theForm();
    form.elements['IW_Action'].value = action;
    form.elements['IW_ActionParam'].value = param || '';
    if (lockOnSubmit) showLock(true);
    form.submit();
    return true;
  }

  function actionOf(node) {
    while (node && node.nodeType === 1) {
      if (node.hasAttribute('data-iw-action')) return node;
      node = node.parentNode;
    }
    return null;
  }

  document.addEventListener('click', function (event) {
    var control = actionOf(event.target);
    if (!control) return;
    event.preventDefault();
    if (control.disabled) return;
    submit(control.getAttribute('data-iw-action'), '', control.hasAttribute('data-iw-validate'));
  }, true);

  // A page is sent only by its controls' events, never by the browser's implicit submit.
  document.addEventListener('submit', function (event) {
    event.preventDefault();
  }, true);

  document.addEventListener('focusin', function (event) {
    var field = event.target;
    var color = field.getAttribute && field.getAttribute('data-iw-focus-color');
    if (!color) return;
    field.setAttribute('data-iw-blur-color', field.style.backgroundColor);
    field.style.backgroundColor = color;
  });

  document.addEventListener('focusout', function (event) {
    var field = event.target;
    var color = field.getAttribute && field.getAttribute('data-iw-blur-color');
    if (color === null || color === undefined) return;
    field.style.backgroundColor = color;
    field.removeAttribute('data-iw-blur-color');
  });

  // A page brought back from the browser's cache must not stay locked by its old submit.
  window.addEventListener('pageshow', function (event) {
    if (event.persisted) {
      submitting = false;
      showLock(false);
    }
  });

  // Called once by the page's start-up script: unlocks the page when it has loaded, then
  // shows each alert in order.
  function start(options) {
    lockOnSubmit = options.lockOnSubmit !== false;
    // An unlocked page may be used while it loads.
    if (options.lockUntilLoaded === false) ready = true;
    var alerts = options.alerts || [];
    var finished = false;
    function finish() {
      if (finished) return;
      finished = true;
      showLock(false);
      afterPaint(function () {
        for (var i = 0; i < alerts.length; i++) window.alert(alerts[i]);
        ready = true;
      });
    }
    if (document.readyState === 'complete') {
      finish();
    } else {
      window.addEventListener('load', finish);
    }
  }

  return { Start: start, Submit: submit };
})();
