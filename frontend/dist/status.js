// A plain status view of the window until the front end is built out:
// whether the bridge is there, what the back end reports, and the events
// this window gets.
(function () {
  "use strict";
  var kind = document.body.getAttribute("data-window");
  var rt = window.runtime;
  function byId(id) { return document.getElementById(id); }
  function show(id, text) { byId(id).textContent = text; }
  function note(name, data) {
    var li = document.createElement("li");
    li.textContent = data === undefined ? name : name + " " + JSON.stringify(data);
    byId("events").appendChild(li);
  }

  show("bridge", window.go && rt ? "подключён" : "нет");
  if (!rt) { show("state", "нет связи с приложением"); return; }

  var events = {
    main: ["launcher:tray:show", "launcher:friends:open", "launcher:friends:connect", "deeplink:open",
           "window:connected", "window:disconnected", "messenger:windows", "connectivity:changed",
           "download:update", "launcher:update"],
    chat: ["window:init", "window:ipc", "messenger:ready", "messenger:event"],
    call: ["window:init", "window:ipc", "calls:state", "calls:ended"],
    viewer: ["window:init", "window:ipc"],
    overlay: ["init-data"],
    crash: ["crash-data"]
  }[kind] || [];
  events.forEach(function (name) { rt.EventsOn(name, function (d) { note(name, d); }); });

  if (kind === "main") {
    // The watchdog's ping, and the first pong that tells it the page lives.
    rt.EventsOn("launcher:ui:ping", function () { rt.EventsEmit("launcher:ui:pong"); });
    rt.EventsEmit("launcher:ui:pong");
    rt.EventsEmit("deeplink:ready");
  }

  var cfg = window.go && window.go.launcherconfig && window.go.launcherconfig.Service;
  if (cfg && cfg.GetSettings) {
    cfg.GetSettings().then(function (s) {
      show("state", "готово");
      show("version", s.launcherVersion || "");
    }, function (err) {
      show("state", "ошибка: " + err);
    });
  } else {
    show("state", "готово");
  }
})();
