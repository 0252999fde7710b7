#include "platform/webview/runtime_script.h"

#include "core/json.h"

namespace kx::webview {

namespace {

// The runtime proper. @TOKEN@ and @METHODS@ are replaced (JSON literals).
constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.__kx) return;
  var token = @TOKEN@;
  var methods = @METHODS@;
  var port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kx;

  function post(msg) {
    if (!port) throw new Error('bridge unavailable');
    msg.k = token;
    port.postMessage(JSON.stringify(msg));
  }

  // Call ids carry a per-load nonce so that an answer meant for a page that
  // has since reloaded can never settle a call of the new page.
  var nonce = Math.random().toString(36).slice(2) + Date.now().toString(36);
  var seq = 0;
  var pending = new Map();

  function request(msg) {
    return new Promise(function (resolve, reject) {
      var id = nonce + ':' + (++seq);
      pending.set(id, { resolve: resolve, reject: reject });
      msg.id = id;
      try {
        post(msg);
      } catch (e) {
        pending.delete(id);
        reject(String(e && e.message ? e.message : e));
      }
    });
  }

  function call(p, c, m, args) {
    return request({ t: 'call', p: p, c: c, m: m, a: args });
  }

  var listeners = new Map();

  function on(name, cb, times) {
    if (typeof cb !== 'function') return function () {};
    var l = { cb: cb, left: times > 0 ? times : -1 };
    var list = listeners.get(name);
    if (!list) listeners.set(name, (list = []));
    list.push(l);
    return function () { remove(name, l); };
  }

  function remove(name, l) {
    var list = listeners.get(name);
    if (!list) return;
    var i = list.indexOf(l);
    if (i >= 0) list.splice(i, 1);
    if (!list.length) listeners.delete(name);
  }

  function notify(name, args) {
    var list = listeners.get(name);
    if (!list) return;
    list.slice().forEach(function (l) {
      if (l.left > 0 && --l.left === 0) remove(name, l);
      try {
        l.cb.apply(null, args);
      } catch (e) {
        console.error(e);
      }
    });
  }

  function win(op, extra) {
    var msg = extra || {};
    msg.t = 'win';
    msg.op = op;
    try { post(msg); } catch (e) { console.error(e); }
  }

  Object.defineProperty(window, '__kx', {
    value: Object.freeze({
      r: function (id, ok, value) {
        var p = pending.get(id);
        if (!p) return;
        pending.delete(id);
        if (ok) p.resolve(value); else p.reject(value);
      },
      e: function (name) {
        notify(name, Array.prototype.slice.call(arguments, 1));
      }
    })
  });

  var go = window.go || {};
  methods.forEach(function (n) {
    var pkg = go[n[0]] || (go[n[0]] = {});
    var type = pkg[n[1]] || (pkg[n[1]] = {});
    type[n[2]] = function () {
      return call(n[0], n[1], n[2], Array.prototype.slice.call(arguments));
    };
  });
  window.go = go;

  window.runtime = {
    EventsOn: function (name, cb) { return on(name, cb, -1); },
    EventsOnce: function (name, cb) { return on(name, cb, 1); },
    EventsOnMultiple: function (name, cb, times) { return on(name, cb, times); },
    EventsOff: function (name) {
      for (var i = 0; i < arguments.length; i++) listeners.delete(arguments[i]);
    },
    EventsOffAll: function () { listeners.clear(); },
    EventsEmit: function (name) {
      var data = Array.prototype.slice.call(arguments, 1);
      notify(name, data);
      var msg = { t: 'event', n: name };
      if (data.length && data[0] !== undefined) msg.d = data[0];
      try { post(msg); } catch (e) { console.error(e); }
    },
    OnFileDrop: function (cb) {
      listeners.delete('kx:file-drop');
      return on('kx:file-drop', function (d) { cb(d.x, d.y, d.paths); }, -1);
    },
    OnFileDropOff: function () { listeners.delete('kx:file-drop'); },
    WindowShow: function () { win('show'); },
    WindowHide: function () { win('hide'); },
    WindowMinimise: function () { win('minimise'); },
    WindowUnminimise: function () { win('unminimise'); },
    WindowMaximise: function () { win('maximise'); },
    WindowUnmaximise: function () { win('unmaximise'); },
    WindowToggleMaximise: function () { win('togglemaximise'); },
    WindowFullscreen: function () { win('fullscreen'); },
    WindowUnfullscreen: function () { win('unfullscreen'); },
    WindowCenter: function () { win('center'); },
    WindowReload: function () { win('reload'); },
    WindowSetTitle: function (title) { win('title', { s: String(title) }); },
    WindowSetSize: function (w, h) { win('size', { x: w | 0, y: h | 0 }); },
    WindowSetMinSize: function (w, h) { win('minsize', { x: w | 0, y: h | 0 }); },
    WindowSetMaxSize: function (w, h) { win('maxsize', { x: w | 0, y: h | 0 }); },
    WindowSetPosition: function (x, y) { win('position', { x: x | 0, y: y | 0 }); },
    WindowSetAlwaysOnTop: function (on) { win('ontop', { on: !!on }); },
    WindowIsFullscreen: function () { return request({ t: 'query', op: 'fullscreen' }); },
    WindowIsMinimised: function () { return request({ t: 'query', op: 'minimised' }); },
    WindowGetSize: function () { return request({ t: 'query', op: 'size' }); },
    WindowGetPosition: function () { return request({ t: 'query', op: 'position' }); },
    ScreenGetAll: function () { return request({ t: 'query', op: 'screens' }); },
    Environment: function () { return request({ t: 'query', op: 'environment' }); },
    BrowserOpenURL: function (url) {
      try { post({ t: 'open', url: String(url) }); } catch (e) { console.error(e); }
    },
    Quit: function () { win('quit'); }
  };

  // Frameless windows are moved by dragging any element whose computed
  // style sets --kx-draggable: drag (the property inherits).
  window.addEventListener('mousedown', function (ev) {
    if (ev.button !== 0 || ev.detail > 1) return;
    var t = ev.target;
    if (!(t instanceof Element)) return;
    var v = getComputedStyle(t).getPropertyValue('--kx-draggable').trim();
    if (v !== 'drag') return;
    ev.preventDefault();
    win('drag');
  }, true);

  function ready() {
    try { post({ t: 'ready' }); } catch (e) { console.error(e); }
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', ready, { once: true });
  } else {
    ready();
  }
})();
)JS";

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

std::string RuntimeScript(const std::vector<MethodName>& methods, std::string_view token) {
  std::vector<std::vector<std::string>> list;
  list.reserve(methods.size());
  for (auto& m : methods) list.push_back({m.package, m.type, m.method});
  std::string s(kScript);
  // Marshal escapes <, > and &, so no name can close a script element or
  // break out of the literal.
  replaceAll(s, "@TOKEN@", json::Marshal(std::string(token)));
  replaceAll(s, "@METHODS@", json::Marshal(list));
  return s;
}

// Below this an answer's literal is as quick to read as its string.
constexpr size_t kParsedReplyBytes = 2048;

std::string ResolveScript(std::string_view id, const Result<std::string>& result) {
  std::string s = "window.__kx&&window.__kx.r(";
  s += json::Marshal(std::string(id));
  if (result && json::Valid(*result)) {
    s += ",true,";
    // A long answer goes as a string for JSON.parse: the page's script
    // parser takes about three times as long over the same value written
    // as a literal, and the task that reads it can hold up the next frame.
    if (result->size() >= kParsedReplyBytes) {
      s += "JSON.parse(";
      s += json::Marshal(*result);
      s += ')';
    } else {
      s += *result;
    }
  } else {
    s += ",false,";
    // A raw method that answered something other than JSON must not get
    // its text evaluated in the page.
    s += json::Marshal(result ? std::string("result is not valid JSON") : result.error().message());
  }
  s += ");";
  return s;
}

std::string EventScript(std::string_view name, std::string_view payloadJson) {
  std::string s = "window.__kx&&window.__kx.e(";
  s += json::Marshal(std::string(name));
  if (!payloadJson.empty()) {
    s += ',';
    s += payloadJson;
  }
  s += ");";
  return s;
}

}  // namespace kx::webview
