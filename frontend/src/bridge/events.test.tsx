import { afterEach, describe, expect, it } from "vitest";
import { render } from "@testing-library/react";
import { useState } from "react";
import { readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { onEvent, pageEvents, pushedEvents, unheard, useEvent } from "./events";
import { installFakeBridge, removeFakeBridge } from "../test/fakeBridge";

afterEach(() => removeFakeBridge());

function Listener({ seen }: { seen: unknown[] }) {
  const [n, setN] = useState(0);
  // A new handler every render; the subscription must stay one.
  useEvent<{ online: boolean }>("connectivity:changed", (d) => {
    seen.push(d);
    setN((x) => x + 1);
  });
  return <span>{n}</span>;
}

describe("useEvent", () => {
  it("hears events while mounted, once however often it renders, and unsubscribes on unmount", async () => {
    const bridge = installFakeBridge({});
    const seen: unknown[] = [];
    const view = render(<Listener seen={seen} />);
    expect(bridge.listenerCount("connectivity:changed")).toBe(1);
    bridge.push("connectivity:changed", { online: true });
    bridge.push("connectivity:changed", { online: false });
    await view.findByText("2");
    expect(bridge.listenerCount("connectivity:changed")).toBe(1);
    view.unmount();
    expect(bridge.listenerCount("connectivity:changed")).toBe(0);
    bridge.push("connectivity:changed", { online: true });
    expect(seen).toEqual([{ online: true }, { online: false }]);
  });
});

// The list of pushed events against the back end's own sources: every
// name the back end emits is in it, every name in it is still the back
// end's, and each is either heard by a page or named with its reason.
describe("the event list", () => {
  const root = resolve(import.meta.dirname, "../../..");
  const read = (dir: string, keep: (f: string) => boolean): [string, string][] =>
    readdirSync(dir, { recursive: true, encoding: "utf8" })
      .filter(keep)
      .map((f) => [f, readFileSync(join(dir, f), "utf8")] as [string, string]);
  const backend = read(join(root, "src"), (f) => /\.(cpp|h)$/.test(f)).map(([, text]) => text);

  // Names the back end pushes: the first argument of an emit, a constant
  // named for an event, the event a frame is turned into.
  const emitted = new Set<string>();
  for (const text of backend) {
    for (const m of text.matchAll(/\b[Ee]mit\w*\s*\(\s*(?:std::string\()?"([^"\s]+)"/g)) emitted.add(m[1]!);
    for (const m of text.matchAll(/\bk\w*Event\w*\s*=\s*"([^"\s]+)"/g)) emitted.add(m[1]!);
    for (const m of text.matchAll(/\breturn\s+"([a-z0-9]+:[a-z0-9_:-]+)";/g)) emitted.add(m[1]!);
  }
  // An emit of a status word (a transfer's "completed") is no event; an
  // event without a colon in its name counts where the list names it.
  const known = new Set<string>([...pushedEvents, ...pageEvents]);
  const backendEvents = [...emitted].filter((n) => n.includes(":") || known.has(n));

  it("finds the back end's events at all", () => {
    expect(backendEvents).toEqual(expect.arrayContaining(["mc:state", "messenger:event", "filesync:ws:error", "rtcbridge", "download:tick"]));
  });

  it("names every event the back end emits", () => {
    // "window:" and a child window's message type, built at run time.
    const missing = backendEvents.filter((n) => !known.has(n) && n !== "window:");
    expect(missing).toEqual([]);
  });

  it("names no event the back end no longer has", () => {
    const all = backend.join("\n");
    const stale = [...known].filter((n) => !all.includes(`"${n}"`));
    expect(stale).toEqual([]);
  });

  it("has every pushed event heard by a page or its reason given", () => {
    const pages = read(join(root, "frontend", "src"), (f) => /\.tsx?$/.test(f) && !/\.test\.tsx?$/.test(f) && !f.endsWith("bridge/events.ts"))
      .map(([, text]) => text)
      .join("\n");
    const heard = (n: string) => pages.includes(`"${n}"`);
    const neither = pushedEvents.filter((n) => !heard(n) && !unheard[n]);
    expect(neither).toEqual([]);
    // A reason kept for an event a page now hears would mislead.
    const both = pushedEvents.filter((n) => heard(n) && unheard[n]);
    expect(both).toEqual([]);
  });
});

describe("a listener's event name", () => {
  it("is one the list names: any other does not compile", () => {
    installFakeBridge({});
    // @ts-expect-error: the game's state is "mc:state"
    const off = onEvent("mc:status", () => undefined);
    off();
    const offWindow = onEvent("window:open_conversation", () => undefined);
    offWindow();
    expect(typeof off).toBe("function");
  });
});
