import type { ReactNode } from "react";
import { fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge } from "../test/fakeBridge";
import { useToasts } from "../ui/toasts";
import { CanConnect } from "./GameBar";

afterEach(removeFakeBridge);

function wrapper(qc: QueryClient) {
  return ({ children }: { children: ReactNode }) => <QueryClientProvider client={qc}>{children}</QueryClientProvider>;
}

// Who may join the running game: the presence of the game answers whether
// the pick took (false while friends cannot see the game yet).
describe("who may join the running game", () => {
  it("shows the setting first, keeps it when the pick did not take, and shows the pick that did", async () => {
    let takes = false;
    const bridge = installFakeBridge({
      "launcherconfig.Service.GetSettings": () => ({ canConnect: "invite" }),
      "system.Service.SetCurrentCanConnect": () => takes,
    });
    const qc = new QueryClient();
    const toasts = renderHook(() => useToasts());
    const view = render(<CanConnect jobId="mc-1" />, { wrapper: wrapper(qc) });
    const select = () => screen.getByTestId("game-can-connect") as HTMLSelectElement;
    await waitFor(() => expect(select().value).toBe("invite"));

    fireEvent.change(select(), { target: { value: "all" } });
    await waitFor(() => expect(select().disabled).toBe(false));
    expect(bridge.calls.filter((c) => c.name === "system.Service.SetCurrentCanConnect").map((c) => c.args)).toEqual([["all"]]);
    expect(select().value).toBe("invite");
    expect(toasts.result.current.map((t) => [t.tone, t.text])).toContainEqual(["error", expect.stringContaining("не применён")]);

    takes = true;
    fireEvent.change(select(), { target: { value: "all" } });
    await waitFor(() => expect(select().value).toBe("all"));

    // The game bar is drawn again on another page: the same game keeps
    // the pick; the next game starts from the setting.
    view.unmount();
    const again = render(<CanConnect jobId="mc-1" />, { wrapper: wrapper(qc) });
    expect(select().value).toBe("all");
    again.unmount();
    render(<CanConnect jobId="mc-2" />, { wrapper: wrapper(qc) });
    expect(select().value).toBe("invite");
  });
});
