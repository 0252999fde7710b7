import { afterEach, describe, expect, it } from "vitest";
import { render } from "@testing-library/react";
import { useState } from "react";
import { useEvent } from "./events";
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
