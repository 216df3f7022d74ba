// Control bar overlay of the Trovela launcher.
//
// The launcher evaluates this file, byte for byte, in the page of the Trovela server that the
// window shows. It runs once per evaluation, on the page's script thread; every evaluation after
// the first in one document stops at the id check, so the bar, the trigger strip and the style
// sheet exist at most once per document. It must stay plain ES2017 with no imports: the program
// embeds the text as it is and has no bundler at run time.
//
// Globals: only the two hooks window.updateStatus and window.onThemeChange, which the launcher
// calls (guarded by their existence) to show the connection status and the theme. Everything else
// lives in this function's scope.
(function () {
  'use strict';

  if (document.getElementById('trovela-control-bar')) {
    return;
  }

  // Drawings of the Feather icon set (MIT licence, see THIRD_PARTY_NOTICES.md), copied so that
  // the launcher needs no package at run time. A browser test compares them with the package's.
  var GLYPHS = {
    'shopping-cart':
      '<circle cx="9" cy="21" r="1"></circle><circle cx="20" cy="21" r="1"></circle>' +
      '<path d="M1 1h4l2.68 13.39a2 2 0 0 0 2 1.61h9.72a2 2 0 0 0 2-1.61L23 6H6"></path>',
    'chevron-left': '<polyline points="15 18 9 12 15 6"></polyline>',
    'chevron-right': '<polyline points="9 18 15 12 9 6"></polyline>',
    'refresh-cw':
      '<polyline points="23 4 23 10 17 10"></polyline><polyline points="1 20 1 14 7 14"></polyline>' +
      '<path d="M3.51 9a9 9 0 0 1 14.85-3.36L23 10M1 14l4.64 4.36A9 9 0 0 0 20.49 15"></path>',
    home:
      '<path d="M3 9l9-7 9 7v11a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"></path>' +
      '<polyline points="9 22 9 12 15 12 15 22"></polyline>',
    sun:
      '<circle cx="12" cy="12" r="5"></circle><line x1="12" y1="1" x2="12" y2="3"></line>' +
      '<line x1="12" y1="21" x2="12" y2="23"></line>' +
      '<line x1="4.22" y1="4.22" x2="5.64" y2="5.64"></line>' +
      '<line x1="18.36" y1="18.36" x2="19.78" y2="19.78"></line>' +
      '<line x1="1" y1="12" x2="3" y2="12"></line><line x1="21" y1="12" x2="23" y2="12"></line>' +
      '<line x1="4.22" y1="19.78" x2="5.64" y2="18.36"></line>' +
      '<line x1="18.36" y1="5.64" x2="19.78" y2="4.22"></line>',
    minus: '<line x1="5" y1="12" x2="19" y2="12"></line>',
    x:
      '<line x1="18" y1="6" x2="6" y2="18"></line><line x1="6" y1="6" x2="18" y2="18"></line>',
    'rotate-cw':
      '<polyline points="23 4 23 10 17 10"></polyline>' +
      '<path d="M20.49 15a9 9 0 1 1-2.12-9.36L23 10"></path>'
  };

  var STYLE =
    '#trovela-control-bar { position: fixed; top: 0; left: 50%; transform: translate(-50%, -150%);' +
    ' z-index: 999999998; transition: transform 0.3s cubic-bezier(0.4,0,0.2,1);' +
    ' padding-top: 10px; font-family: system-ui, -apple-system, sans-serif; }\n' +
    '#trovela-control-bar.visible { transform: translate(-50%, 0); }\n' +
    '.glass-bar { display: flex; align-items: center; gap: 16px; padding: 8px 24px;' +
    ' background: rgba(255,255,255,0.9); backdrop-filter: blur(15px);' +
    ' border: 1px solid rgba(255,255,255,0.5); border-radius: 20px;' +
    ' box-shadow: 0 8px 32px rgba(0,0,0,0.12); }\n' +
    '[data-theme="dark"] .glass-bar { background: rgba(30,41,59,0.9);' +
    ' border-color: rgba(255,255,255,0.1); color: white; }\n' +
    '.grp { display: flex; align-items: center; gap: 8px; }\n' +
    '.center { flex: 1; justify-content: center; padding: 0 20px; }\n' +
    '.logo { color: #0d9488; display: flex; }\n' +
    '.title { font-weight: 600; font-size: 14px; color: #0f172a; margin-right: 5px; }\n' +
    '[data-theme="dark"] .title { color: #f8fafc; }\n' +
    '.dot { width: 8px; height: 8px; border-radius: 50%; background: #10b981; }\n' +
    '.dot.bad { background: #ef4444; }\n' +
    '.dot.warn { background: #f59e0b; }\n' +
    '.div { width: 1px; height: 20px; background: #cbd5e1; }\n' +
    '[data-theme="dark"] .div { background: #475569; }\n' +
    'button { border: none; background: transparent; cursor: pointer; padding: 6px;' +
    ' border-radius: 8px; color: #64748b; display: flex; transition: all 0.2s; }\n' +
    '[data-theme="dark"] button { color: #94a3b8; }\n' +
    'button:hover { background: rgba(0,0,0,0.05); color: #0f172a; transform: translateY(-1px); }\n' +
    '[data-theme="dark"] button:hover { background: rgba(255,255,255,0.1); color: white; }\n' +
    'button.bad:hover { background: #ef4444; color: white !important; }\n';

  function glyph(name, size) {
    return (
      '<svg width="' + size + '" height="' + size + '" viewBox="0 0 24 24" fill="none"' +
      ' stroke="currentColor" stroke-width="2">' + GLYPHS[name] + '</svg>'
    );
  }

  function element(tag, className, id) {
    var node = document.createElement(tag);
    if (className) {
      node.className = className;
    }
    if (id) {
      node.id = id;
    }
    return node;
  }

  // The launcher ignores every result; a missing bridge or a rejected call is no fault of the
  // page, so nothing may surface as an uncaught error.
  function callBridge(operation) {
    try {
      var api = window.trovela && window.trovela.api;
      if (api && typeof api[operation] === 'function') {
        Promise.resolve(api[operation]()).catch(function () {});
      }
    } catch (ignored) {
      // The bridge threw synchronously; there is nothing the bar can do about it.
    }
  }

  // Only the user presses the buttons: the listeners run in the launcher's world, where they also
  // hear clicks that the page's own script makes (button.click(), a dispatched event), and such a
  // click must not close or hide the kiosk for the page.
  function button(glyphName, size, operation, className, id) {
    var node = element('button', className, id);
    node.innerHTML = glyph(glyphName, size);
    node.addEventListener('click', function (event) {
      if (!event.isTrusted) {
        return;
      }
      callBridge(operation);
    });
    return node;
  }

  var trigger = element('div', null, 'trovela-trigger');
  trigger.setAttribute(
    'style',
    'position: fixed; top: 0; left: 0; right: 0; height: 10px; z-index: 999999999;' +
      ' background: transparent;'
  );
  document.body.appendChild(trigger);

  var bar = element('div', null, 'trovela-control-bar');
  var glass = element('div', 'glass-bar');

  var left = element('div', 'grp');
  var logo = element('span', 'logo');
  logo.innerHTML = glyph('shopping-cart', 20);
  var title = element('span', 'title');
  title.textContent = 'Trovela';
  left.appendChild(logo);
  left.appendChild(title);
  left.appendChild(element('div', 'dot', 'c-status'));

  var center = element('div', 'grp center');
  center.appendChild(button('chevron-left', 18, 'go_back'));
  center.appendChild(button('chevron-right', 18, 'go_forward'));
  center.appendChild(button('refresh-cw', 16, 'refresh'));
  center.appendChild(button('home', 16, 'go_home'));
  var reconnect = button('rotate-cw', 16, 'reconnect', null, 'btn-rec');
  reconnect.style.display = 'none';
  center.appendChild(reconnect);

  var right = element('div', 'grp');
  right.appendChild(element('div', 'div'));
  right.appendChild(button('sun', 16, 'toggle_theme'));
  right.appendChild(element('div', 'div'));
  right.appendChild(button('minus', 16, 'minimize'));
  right.appendChild(button('x', 16, 'close', 'bad'));

  glass.appendChild(left);
  glass.appendChild(center);
  glass.appendChild(right);
  bar.appendChild(glass);

  var style = document.createElement('style');
  style.textContent = STYLE;
  document.head.appendChild(style);
  document.body.appendChild(bar);

  // One handle for every timer: only the timer armed last can be cancelled.
  var timer = null;

  function hide() {
    if (bar.matches(':hover')) {
      timer = setTimeout(hide, 1000);
      return;
    }
    bar.classList.remove('visible');
  }

  function show() {
    bar.classList.add('visible');
    clearTimeout(timer);
    timer = setTimeout(hide, 3000);
  }

  trigger.addEventListener('mouseenter', show);
  document.addEventListener('mousemove', function (event) {
    if (event.clientY <= 10) {
      show();
    }
  });
  bar.addEventListener('mouseenter', function () {
    clearTimeout(timer);
  });
  bar.addEventListener('mouseleave', function () {
    timer = setTimeout(hide, 1000);
  });

  window.updateStatus = function (status) {
    var dot = document.getElementById('c-status');
    var rec = document.getElementById('btn-rec');
    if (!dot) {
      return;
    }
    var stateClass = '';
    if (status === 'disconnected') {
      stateClass = ' bad';
    } else if (status !== 'connected') {
      stateClass = ' warn';
    }
    dot.className = 'dot' + stateClass;
    if (rec) {
      rec.style.display = status === 'disconnected' ? 'block' : 'none';
    }
  };

  window.onThemeChange = function (theme) {
    document.documentElement.setAttribute('data-theme', theme);
  };
})();
