import { afterEach, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import UpdatePage from "./UpdateView";
import { UpdateBanner } from "./UpdateBanner";
import { useUpdateEvents } from "./api";
import { installFakeBridge, removeFakeBridge } from "../../test/fakeBridge";

afterEach(() => removeFakeBridge());

function Host() {
  useUpdateEvents();
  return (
    <>
      <UpdateBanner onOpen={() => {}} />
      <UpdatePage />
    </>
  );
}

const offered = { status: true, updateAvailable: true, currentVersion: "0.5.5", latestVersion: "9.9.0" };

describe("self-update", () => {
  it("checks once at start, downloads with progress, installs, and shows a refusal's text", async () => {
    let downloaded: (v: unknown) => void = () => {};
    let install: () => unknown = () => ({ ...offered, message: "update started" });
    const bridge = installFakeBridge({
      "main.App.CheckLauncherUpdate": () => offered,
      "main.App.DownloadLauncherUpdate": () => new Promise((r) => (downloaded = r)),
      "main.App.StartLauncherUpdate": () => install(),
    });
    const view = render(<Host />);
    await waitFor(() => expect(screen.getByTestId("update-banner").dataset.phase).toBe("available"));
    expect(screen.getByTestId("update-latest").textContent).toBe("9.9.0");
    expect(bridge.calls.filter((c) => c.name === "main.App.CheckLauncherUpdate")).toHaveLength(1);

    fireEvent.click(screen.getAllByTestId("update-download")[0]!);
    act(() => bridge.push("launcher:update:progress", { downloaded: 512, total: 2048, percent: 25 }));
    await waitFor(() => expect(screen.getByTestId("update-state").dataset.phase).toBe("downloading"));
    const bar = screen.getByTestId("update-banner").querySelector('[role="progressbar"]');
    expect(bar?.getAttribute("aria-valuenow")).toBe("25");

    await act(async () => downloaded({ ...offered, packagePath: "/tmp/pkg.deb", message: "update downloaded" }));
    await waitFor(() => expect(screen.getByTestId("update-state").dataset.phase).toBe("downloaded"));

    install = () => ({ ...offered, status: false, message: "signature: no trusted key" });
    fireEvent.click(screen.getAllByTestId("update-install")[0]!);
    expect((await screen.findByTestId("update-error")).textContent).toContain("signature: no trusted key");

    // The back end's own steps move the page too.
    act(() => bridge.push("launcher:update", { phase: "launcher_update", step: "started", status: offered }));
    await waitFor(() => expect(screen.getByTestId("update-state").dataset.phase).toBe("started"));
    view.unmount();
  });
});
