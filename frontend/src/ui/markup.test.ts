// The one profile every outside markup passes, whichever page shows it:
// the server catalog's descriptions, the mod catalogs', pack pages', an
// imported pack's.
import { describe, expect, it } from "vitest";
import { markdownToHtml, sanitizeHtml } from "./markup";

function clean(raw: string): HTMLElement {
  const el = document.createElement("div");
  el.innerHTML = sanitizeHtml(raw);
  return el;
}

describe("sanitizeHtml", () => {
  it.each([
    ["a style sheet", "<style>.shell-nav{display:none}</style><p>x</p>", "style"],
    ["an @import in a style", '<style>@import url("https://evil.example/a.css");</style>', "style"],
    ["a linked style sheet", '<link rel="stylesheet" href="https://evil.example/a.css">', "link"],
    ["a script", "<script>window.pwned=1</script>", "script"],
    ["an SVG with a script", "<svg><script>window.pwned=1</script></svg>", "svg, script"],
    ["a form", '<form action="https://evil.example"><input name="q"><button>go</button></form>', "form, input, button"],
    ["a frame", '<iframe src="https://evil.example"></iframe>', "iframe"],
    ["an object", '<object data="https://evil.example/x.swf"></object><embed src="https://evil.example/x">', "object, embed"],
    ["a meta refresh", '<meta http-equiv="refresh" content="0;url=https://evil.example">', "meta"],
    ["a base address", '<base href="https://evil.example/">', "base"],
    ["a video", '<video src="https://evil.example/v.mp4" autoplay></video>', "video"],
  ])("drops %s", (_name, raw, selector) => {
    expect(clean(raw).querySelector(selector)).toBeNull();
  });

  it.each([
    ["style", '<div style="position:fixed;inset:0">x</div>'],
    ["class", '<a class="shell-nav__item" href="https://a.example">x</a>'],
    ["id", '<p id="root">x</p>'],
    ["onclick", '<p onclick="window.pwned=1">x</p>'],
    ["onerror", '<img src="https://a.example/x.png" onerror="window.pwned=1">'],
    ["srcset", '<img src="https://a.example/x.png" srcset="https://evil.example/y.png 2x">'],
    ["target", '<a href="https://a.example" target="_top">x</a>'],
    ["data-testid", '<a href="https://a.example" data-testid="shell-nav-settings">x</a>'],
  ])("drops the %s attribute", (attr, raw) => {
    for (const node of clean(raw).querySelectorAll("*")) expect(node.hasAttribute(attr)).toBe(false);
  });

  it.each([
    ["a relative link", '<a href="/msgmedia/7">x</a>', null],
    ["a link to the app's scheme", '<a href="kx://app/msgmedia/7">x</a>', null],
    ["a router link", '<a href="#/settings">x</a>', null],
    ["a script link", '<a href="javascript:alert(1)">x</a>', null],
    ["a script link in mixed case with a tab", '<a href="JaVa\tScRiPt:alert(1)">x</a>', null],
    ["a data link", '<a href="data:text/html,<script>alert(1)</script>">x</a>', null],
    ["a web link", '<a href="https://a.example/page">x</a>', "https://a.example/page"],
    ["a plain web link", '<a href="http://a.example/">x</a>', "http://a.example/"],
  ])("keeps only web addresses: %s", (_name, raw, href) => {
    expect(clean(raw).querySelector("a")?.getAttribute("href") ?? null).toBe(href);
  });

  it.each([
    ["a relative picture", '<img src="/msgmedia/7">', null],
    ["a data picture", '<img src="data:image/svg+xml,<svg onload=alert(1)>">', null],
    ["a web picture", '<img src="https://a.example/x.png" alt="a">', "https://a.example/x.png"],
  ])("keeps only web pictures: %s", (_name, raw, src) => {
    expect(clean(raw).querySelector("img")?.getAttribute("src") ?? null).toBe(src);
  });

  it("keeps the structure of a description", () => {
    const el = clean(markdownToHtml("# Заголовок\n\nАбзац с **жирным** и [ссылкой](https://a.example).\n\n- один\n- два") + "<table><tr><td>ячейка</td></tr></table>");
    expect(el.querySelector("h1")?.textContent).toBe("Заголовок");
    expect(el.querySelector("strong")?.textContent).toBe("жирным");
    expect(el.querySelector("a")?.getAttribute("href")).toBe("https://a.example");
    expect(el.querySelectorAll("ul > li")).toHaveLength(2);
    expect(el.querySelector("td")?.textContent).toBe("ячейка");
  });
});
