import { afterEach, describe, expect, it } from "vitest";
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import SettingsPage from "./SettingsPage";
import type { Settings } from "./types";
import { draftOf, validate } from "./validate";
import { ru } from "../../i18n/ru";
import { installFakeBridge, removeFakeBridge } from "../../test/fakeBridge";

afterEach(() => removeFakeBridge());

function settings(): Settings {
  return {
    autoUpdate: true,
    downloadThreads: 16,
    maxDownloadThreads: 100,
    language: "ru_ru",
    modpackGet: "friends",
    canConnect: "friends",
    sandbox: "unverified",
    sandboxMode: "medium",
    notifications: true,
    notificationSound: true,
    messengerNotifications: true,
    messengerSound: true,
    callSound: true,
    chatWindowOnTop: true,
    callsAllowHost: true,
    messengerStoreMessages: true,
    muteWhileInGame: false,
    lockMouseInGame: true,
    maxMemoryMb: 8192,
    launcherVersion: "1.4.0",
    minecraftDefaultSettings: {
      memory: 4096,
      language: "ru_ru",
      mouseSensitivity: 0.5,
      fov: 0,
      guiScale: 0,
      autoJump: false,
      maxFps: 120,
      sound: null,
    },
  };
}

function renderPage(methods: Record<string, (...a: unknown[]) => unknown>) {
  const bridge = installFakeBridge(methods);
  render(
    <QueryClientProvider client={new QueryClient({ defaultOptions: { queries: { retry: false } } })}>
      <SettingsPage />
    </QueryClientProvider>,
  );
  return bridge;
}

function input(testId: string): HTMLInputElement {
  return within(screen.getByTestId(testId)).getAllByRole("textbox")[0] as HTMLInputElement;
}

describe("settings validation", () => {
  it.each([
    ["downloadThreads", "0", "Допустимо от 1 до 100"],
    ["downloadThreads", "101", "Допустимо от 1 до 100"],
    ["downloadThreads", "2.5", "Введите целое число"],
    ["downloadThreads", "", "Заполните поле"],
    ["memory", "256", "Допустимо от 512 до 8192"],
    ["memory", "9000", "Допустимо от 512 до 8192"],
    ["maxFps", "abc", "Введите целое число"],
    ["fov", "1,5", "Допустимо от -1 до 1"],
  ] as const)("refuses %s = %j", (key, text, message) => {
    const d = draftOf(settings());
    const r = validate({ ...d, text: { ...d.text, [key]: text } });
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.errors).toEqual({ [key]: message });
  });

  it("takes a decimal comma and sends the parsed numbers", () => {
    const d = draftOf(settings());
    const r = validate({ ...d, text: { ...d.text, mouseSensitivity: "0,75", memory: "6144" } });
    expect(r.ok && r.settings.minecraftDefaultSettings).toMatchObject({ mouseSensitivity: 0.75, memory: 6144 });
  });
});

describe("SettingsPage", () => {
  it("sends the changed record through UpdateSettings and shows what the service stored", async () => {
    let stored = settings();
    const bridge = renderPage({
      "launcherconfig.Service.GetSettings": () => stored,
      "launcherconfig.Service.UpdateSettings": (next) => {
        // The service clamps; the page shows its answer.
        stored = { ...(next as Settings), downloadThreads: 32 };
        return stored;
      },
    });
    await screen.findByTestId("settings-page");
    fireEvent.click(within(screen.getByTestId("settings-muteWhileInGame")).getByRole("switch"));
    fireEvent.change(within(screen.getByTestId("settings-canConnect")).getByRole("combobox"), { target: { value: "invite" } });
    fireEvent.change(input("settings-downloadThreads"), { target: { value: "40" } });
    fireEvent.click(screen.getByTestId("settings-save"));
    await waitFor(() => expect(input("settings-downloadThreads").value).toBe("32"));
    const sent = bridge.calls.find((c) => c.name === "launcherconfig.Service.UpdateSettings")!.args[0] as Settings;
    expect(sent).toMatchObject({ muteWhileInGame: true, canConnect: "invite", downloadThreads: 40 });
  });

  it("keeps an invalid value from the service and shows the service's refusal at its field", async () => {
    const bridge = renderPage({
      "launcherconfig.Service.GetSettings": () => settings(),
      "launcherconfig.Service.UpdateSettings": () => {
        throw "download_threads must be <= 100";
      },
    });
    await screen.findByTestId("settings-page");
    fireEvent.change(input("settings-downloadThreads"), { target: { value: "0" } });
    fireEvent.click(screen.getByTestId("settings-save"));
    expect((await screen.findByTestId("settings-downloadThreads-error")).textContent).toBe("Допустимо от 1 до 100");
    expect(bridge.calls.some((c) => c.name === "launcherconfig.Service.UpdateSettings")).toBe(false);
    // The field in error takes the focus, wherever it is in the form.
    expect(document.activeElement).toBe(input("settings-downloadThreads"));

    // A value the page lets through but the service refuses: in words at the field, its text, as it came, in the details.
    fireEvent.change(input("settings-downloadThreads"), { target: { value: "64" } });
    fireEvent.click(screen.getByTestId("settings-save"));
    const refused = await screen.findByTestId("settings-downloadThreads-error");
    expect(refused.querySelector(".kx-error__words")?.textContent).toBe(ru.failure.invalid);
    expect(refused.querySelector(".kx-error__details code")?.textContent).toBe("download_threads must be <= 100");
  });
});
