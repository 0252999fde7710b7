/*
 * Builds the browser page that shows how a sign-in is going and answers the page's status
 * requests. serveLoginPage fills three marks in a fixed template; the script in it then fetches
 * "/auth/status", which serveLoginStatus answers from getLoginProgress. A reply of "ok" or "error"
 * ends the polling, and another state schedules the next request 500 ms later. The script stops
 * after 241 requests, a little over two minutes, or at the first failed fetch.
 */
#include <string>
#include <string_view>

#include "backend/velkapi/auth/microsoft/authlauncher.h"

namespace kx::velkapi::auth::microsoft {

namespace {

// Inline SVG, so the page needs no second request for its logo. The adjacent literals join into
// one string, and the script copies the same markup again for its closing view.
constexpr std::string_view kLogo =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="172" height="33" viewBox="0 0 172 33" role="img" aria-label="Kestrova">)"
    R"(<rect x="0" y="4" width="25" height="25" rx="6" fill="#91FFA9"/>)"
    R"(<path d="M7 9v15M7 17l9-8M10 15l7 9" stroke="#141517" stroke-width="3" fill="none" stroke-linecap="round"/>)"
    R"(<text x="34" y="24" font-family="Segoe UI,Roboto,Arial,sans-serif" font-size="20" font-weight="700" )"
    R"(letter-spacing="2" fill="#FFFFFF">KESTROVA</text></svg>)";

// One card, three views; the script keeps exactly one of them visible and
// follows the sign-in through "/auth/status".
constexpr std::string_view kTemplate = R"HTML(<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="dark">
<title>Kestrova — вход через Microsoft</title>
<style>
  :root { color-scheme: dark; }
  * { box-sizing: border-box; }
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #141517; color: #EDEDED; font-family: "Segoe UI", Roboto, Arial, sans-serif; }
  .card { width: 420px; max-width: calc(100vw - 32px); background: #262729; border-radius: 16px;
          padding: 32px 28px; text-align: center; box-shadow: 0 12px 40px rgba(0,0,0,.45); }
  .logo { display: flex; justify-content: center; margin-bottom: 8px; }
  .sub { color: #A8A8A8; font-size: 14px; margin-bottom: 24px; }
  .view { display: none; }
  .view.on { display: block; }
  h1 { font-size: 22px; margin: 16px 0 8px; }
  p { margin: 0; color: #CFCFCF; line-height: 1.45; }
  .spinner { width: 48px; height: 48px; margin: 0 auto; border-radius: 50%;
             border: 4px solid rgba(145,255,169,.2); border-top-color: #91FFA9; animation: spin 1s linear infinite; }
  @keyframes spin { to { transform: rotate(360deg); } }
  .check { width: 56px; height: 56px; margin: 0 auto; }
  .check circle { stroke: #91FFA9; stroke-width: 3; fill: none; }
  .check path { stroke: #91FFA9; stroke-width: 4; fill: none; stroke-linecap: round; stroke-linejoin: round;
                stroke-dasharray: 40; stroke-dashoffset: 40; animation: draw .6s .2s ease-out forwards; }
  @keyframes draw { to { stroke-dashoffset: 0; } }
  .badge { display: none; margin-top: 14px; padding: 6px 14px; border-radius: 999px;
           background: rgba(145,255,169,.12); color: #91FFA9; font-weight: 600; }
  .badge.on { display: inline-block; }
  .bang { width: 56px; height: 56px; margin: 0 auto; border-radius: 50%; border: 3px solid #FF5555;
          color: #FF5555; font-size: 32px; font-weight: 700; line-height: 50px; }
  .errtext { color: #FF8A8A; }
  button { margin-top: 26px; padding: 10px 26px; border: 0; border-radius: 10px; background: #91FFA9;
           color: #141517; font-size: 15px; font-weight: 600; cursor: pointer; }
</style>
</head>
<body>
<div class="card" id="card">
  <div class="logo">__LOGO__</div>
  <div class="sub">Вход через Microsoft</div>
  <div class="view" id="v-waiting">
    <div class="spinner"></div>
    <h1>Проверяю аккаунт</h1>
    <p id="wait-text">Получаю профиль Minecraft у Mojang…</p>
  </div>
  <div class="view" id="v-ok">
    <svg class="check" viewBox="0 0 56 56"><circle cx="28" cy="28" r="25"/><path d="M17 29l8 8 15-17"/></svg>
    <h1>Вход выполнен</h1>
    <p>Аккаунт подключён к лаунчеру Kestrova. Вернитесь в лаунчер — это окно больше не нужно.</p>
    <div class="badge" id="badge"></div>
  </div>
  <div class="view" id="v-error">
    <div class="bang">!</div>
    <h1>Не удалось войти</h1>
    <p class="errtext" id="err-text">__TEXT__</p>
  </div>
  <button id="close" type="button">Закрыть</button>
</div>
<script>
(function () {
  var initial = "__STATE__";
  var polls = 0, maxPolls = 241;
  function viewOf(state) {
    if (state === "ok") return "ok";
    if (state === "error") return "error";
    return "waiting";
  }
  function show(state) {
    var v = viewOf(state);
    ["waiting", "ok", "error"].forEach(function (n) {
      document.getElementById("v-" + n).className = "view" + (n === v ? " on" : "");
    });
  }
  function apply(s) {
    show(s.state);
    if (s.state === "ok") {
      if (s.username) {
        var b = document.getElementById("badge");
        b.textContent = s.username;
        b.className = "badge on";
      }
      return false;
    }
    if (s.state === "error") {
      if (s.text) document.getElementById("err-text").textContent = s.text;
      return false;
    }
    if (s.text) document.getElementById("wait-text").textContent = s.text;
    return true;
  }
  function poll() {
    if (polls >= maxPolls) return;
    polls++;
    fetch("/auth/status", { cache: "no-store" })
      .then(function (r) { return r.json(); })
      .then(function (s) { if (apply(s)) setTimeout(poll, 500); })
      .catch(function () {});
  }
  show(initial);
  if (initial !== "error") poll();
  document.getElementById("close").addEventListener("click", function () {
    window.close();
    setTimeout(function () {
      document.getElementById("card").innerHTML =
        '<div class="logo">' + document.querySelector(".logo").innerHTML + '</div>' +
        '<h1>Можно закрывать</h1>' +
        '<p>Браузер не даёт закрыть вкладку скриптом. Закройте её сами (Ctrl+W) и вернитесь в лаунчер.</p>';
    }, 300);
  });
})();
</script>
</body>
</html>
)HTML";

// from must not be empty: an empty text is found at every position, so the loop would never end.
// The calls below pass fixed marks.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the mark is not
  // expanded again. Replacing "X" with "XX" in "aXb" gives "aXXb" and goes on from index 3.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

// Works in one pass over the input, so the ampersands it writes are not escaped a second time:
// "a<b & c" becomes "a&lt;b &amp; c". Bytes of multi-byte UTF-8 characters match none of the cases
// and pass through whole, which keeps Cyrillic messages intact.
std::string htmlEscape(std::string_view text) {
  std::string out;
  // A lower bound; the string grows further when something is escaped.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void serveLoginPage(PageResponse& w, std::string_view state, std::string_view text) {
  // Also 200 for a failed sign-in: the failure is told by the page itself. With the state "error"
  // the script shows the text at once and does not poll; with another state it starts polling.
  w.status = 200;
  w.Set("Content-Type", "text/html; charset=utf-8");
  // A stored copy would show the state of an earlier sign-in when the page is opened again.
  w.Set("Cache-Control", "no-store");
  std::string body(kTemplate);
  // The logo first: the state and the text never bring the other marks in.
  replaceAll(body, "__LOGO__", kLogo);
  replaceAll(body, "__STATE__", state);
  // Escaped because the text lands in markup. It goes in last, so a message that happens to
  // contain "__STATE__" is shown literally. Outside the error view it sits in a hidden paragraph,
  // which a later error status overwrites if it brings a text of its own.
  replaceAll(body, "__TEXT__", htmlEscape(text));
  w.body = std::move(body);
}

// Each request gets the progress as it stands at that moment; nothing is remembered per page, so
// reloading or opening a second tab works the same way. The script reads state, text and username
// from the reply, so those keys must stay in step with the template.
void serveLoginStatus(const PageRequest&, PageResponse& w) {
  w.status = 200;
  w.Set("Content-Type", "application/json");
  w.Set("Cache-Control", "no-store");
  // Plain JSON without HTML escaping, since the script assigns the values through textContent,
  // which does not parse markup. Escaping here would show up as literal "&lt;" on the page.
  w.body = json::Marshal(getLoginProgress()) + "\n";
}

}  // namespace kx::velkapi::auth::microsoft
