import { render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge } from "../../test/fakeBridge";
import { WatchPanel } from "./WatchPanel";
import type { WatchItem } from "./types";

afterEach(removeFakeBridge);

const item = (id: string, title: string): WatchItem => ({ provider: "youtube", content_id: id, title });

describe("what the site offers next to the video watched", () => {
  it("is asked again when the site did not answer in time, and shows without the video itself", async () => {
    const answers = [
      { status: false, code: "timeout", message: "context deadline exceeded" },
      { status: true, items: [item("v1", "Строим замок"), item("v2", "Выживание на сервере")], next: "" },
    ];
    const bridge = installFakeBridge({
      // The service answers JSON text, failures included.
      "calls.Service.WatchRelated": () => JSON.stringify(answers.shift() ?? answers[0]),
    });
    const watch = { state: { provider: "youtube", content_id: "v1", title: "Строим замок", playing: true, position: 0 }, at: Date.now() };
    render(<WatchPanel callID="c1" participants={[]} watch={watch} onClose={() => {}} />);
    await waitFor(() => expect(screen.getByTestId("call-watch-related")).toBeTruthy(), { timeout: 6000 });
    expect(bridge.calls.filter((c) => c.name === "calls.Service.WatchRelated")).toHaveLength(2);
    const shown = [...screen.getByTestId("call-watch-related").querySelectorAll("[data-id]")].map((e) => e.getAttribute("data-id"));
    expect(shown).toEqual(["v2"]);
  }, 10000);
});
