import { describe, expect, it } from "vitest";
import { descriptionHtml, markdownToHtml } from "./describe";
import { buildPlan, cardState, updatedAgo } from "./model";
import type { DependencyItem } from "./types";

function render(html: string): HTMLElement {
  const el = document.createElement("div");
  el.innerHTML = html;
  return el;
}

describe("descriptionHtml", () => {
  it.each([
    ["HTML", { descriptionHtml: "" }],
    ["Markdown", { descriptionMd: "" }],
  ])("drops scripts, handlers, javascript: links and frames from %s", (_kind, base) => {
    const hostile =
      '<p onclick="alert(1)">Текст</p><script>alert(2)</script><a href="javascript:alert(3)">ссылка</a>' +
      '<iframe src="https://example.org"></iframe><img src="x" onerror="alert(4)"><a href="https://modrinth.com/mod/a">ok</a>' +
      '<svg><script>alert(5)</script></svg><form action="https://e.org"><input></form>';
    const key = "descriptionHtml" in base ? "descriptionHtml" : "descriptionMd";
    const el = render(descriptionHtml({ [key]: hostile }));
    expect(el.querySelector("script, iframe, form, input")).toBeNull();
    for (const node of el.querySelectorAll("*")) {
      for (const a of node.attributes) expect(a.name.startsWith("on")).toBe(false);
    }
    const hrefs = [...el.querySelectorAll("a")].map((a) => a.getAttribute("href"));
    expect(hrefs).toContain("https://modrinth.com/mod/a");
    expect(hrefs.some((h) => h && /javascript:/i.test(h))).toBe(false);
    expect(el.textContent).toContain("Текст");
  });

  it("takes a description address for no markup and falls back to the Markdown body", () => {
    const el = render(descriptionHtml({ descriptionHtml: "https://cdn.example/body.md", descriptionMd: "# Заголовок\n\nАбзац с **жирным**." }));
    expect(el.querySelector("h1")?.textContent).toBe("Заголовок");
    expect(el.querySelector("strong")?.textContent).toBe("жирным");
  });
});

describe("markdownToHtml", () => {
  it("renders lists, links, images and code blocks", () => {
    const el = render(markdownToHtml("- один\n- [два](https://a.b)\n\n1. первый\n\n```\n<b>x</b>\n```\n\n![картинка](https://img/x.png)"));
    expect([...el.querySelectorAll("ul > li")].map((li) => li.textContent)).toEqual(["один", "два"]);
    expect(el.querySelector("ol > li")?.textContent).toBe("первый");
    expect(el.querySelector("pre code")?.textContent).toBe("<b>x</b>");
    expect(el.querySelector("a")?.getAttribute("href")).toBe("https://a.b");
    expect(el.querySelector("img")?.getAttribute("src")).toBe("https://img/x.png");
  });
});

describe("buildPlan", () => {
  const dep = (projectId: string, relation: string, compatible: boolean, installed = false): DependencyItem => ({
    provider: "modrinth", projectId, type: "mod", relation, compatible, installed, title: projectId,
  });

  it.each([
    { name: "required and optional sorted", deps: [dep("api", "required", true), dep("extra", "optional", true)], required: ["api"], optional: ["extra"], conflicts: [], can: true },
    { name: "a required one that cannot fit blocks", deps: [dep("api", "required", false)], required: [], optional: [], conflicts: ["api"], can: false },
    { name: "an unfit optional one is left out", deps: [dep("x", "optional", false)], required: [], optional: [], conflicts: [], can: true },
    { name: "an installed incompatible mod conflicts", deps: [dep("bad", "incompatible", true, true), dep("gone", "incompatible", true)], required: [], optional: [], conflicts: ["bad"], can: false },
    { name: "embedded ones are not installed", deps: [dep("inside", "embedded", true)], required: [], optional: [], conflicts: [], can: true },
  ])("$name", ({ deps, required, optional, conflicts, can }) => {
    const p = buildPlan(deps);
    expect(p.required.map((d) => d.projectId)).toEqual(required);
    expect(p.optional.map((d) => d.projectId)).toEqual(optional);
    expect(p.conflicts.map((d) => d.projectId)).toEqual(conflicts);
    expect(p.canInstall).toBe(can);
  });
});

describe("buildPlan for the project itself", () => {
  it.each([
    [{ title: "Chunky", fits: true, pathTaken: false }, [], true],
    [{ title: "Chunky", fits: false, pathTaken: false }, ["self:self"], false],
    [{ title: "Chunky", fits: true, pathTaken: true }, ["self:path"], false],
  ])("%o", (main, conflicts, can) => {
    const p = buildPlan([], main);
    expect(p.conflicts.map((d) => d.projectId)).toEqual(conflicts);
    expect(p.canInstall).toBe(can);
  });
});

describe("cardState", () => {
  it.each([
    [{ installed: true, installState: "installed", installedPath: "mods/a.jar" }, "installed"],
    [{ installed: true, installState: "installed", installedPath: "mods/a.jar.disabled" }, "disabled"],
    [{ installed: false, installState: "incompatible" }, "incompatible"],
    [{ installed: false, installState: "installable" }, "compatible"],
    [{ installed: false, installState: "conflict" }, "conflict"],
    [{ installed: false, installState: "" }, ""],
  ])("%o reads as %s", (card, want) => {
    expect(cardState(card)).toBe(want);
  });
});

describe("updatedAgo", () => {
  const now = Date.parse("2026-12-19T12:00:00Z");
  it.each([
    // The stored search hit's own date, with its microseconds.
    ["2026-07-23T04:22:27.486544+00:00", "5 месяцев назад"],
    ["2026-12-19T11:59:40Z", "в эту минуту"],
    ["2026-12-19T09:10:00Z", "3 часа назад"],
    ["2026-12-18T10:00:00Z", "вчера"],
    ["2026-12-05T12:00:00Z", "14 дней назад"],
    ["2019-03-01T00:00:00Z", "8 лет назад"],
    ["2026-12-21T12:00:00Z", "послезавтра"],
    ["", ""],
    ["когда-то", ""],
  ])("%s reads %s", (iso, want) => {
    expect(updatedAgo(iso, now)).toBe(want);
  });
});
