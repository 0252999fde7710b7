import type { ReactNode } from "react";
import { act, render, renderHook, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge } from "../test/fakeBridge";
import { useToasts } from "../ui/toasts";
import { FriendsWatcher } from "./FriendsWatcher";

afterEach(removeFakeBridge);

function wrapper(qc: QueryClient) {
  return ({ children }: { children: ReactNode }) => <QueryClientProvider client={qc}>{children}</QueryClientProvider>;
}

// Signed in, on whatever page: what the pack-sync link and the LAN joins
// report reaches the player as a toast in words.
describe("the friends watcher of the shell", () => {
  it.each([
    ["the pack-sync link failed", "filesync:ws:error", { error: "dial tcp 127.0.0.1:1: connection refused" }, "Связь для передачи сборки прервалась: dial tcp 127.0.0.1:1: connection refused"],
    ["the server refused a pack-sync frame", "filesync:ws:error", { data: { code: "busy" } }, "Связь для передачи сборки прервалась: busy"],
    ["the game joins a friend's world", "relay:lan-join", { serverName: "Остров", sessionId: "s-1" }, "Игра заходит в мир «Остров» через сеть друзей"],
  ])("says so when %s", async (_name, event, data, text) => {
    const bridge = installFakeBridge({
      "auth.Service.AuthStatus": () => ({ authorized: true, username: "alina", login: "alina" }),
      "friends.Service.WSStart": () => "ws-1",
      "friends.Service.WSStop": () => true,
      "friends.Service.ListFriends": () => ({ status: true, friends: [] }),
    });
    const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const toasts = renderHook(() => useToasts());
    render(<FriendsWatcher />, { wrapper: wrapper(qc) });
    await waitFor(() => expect(bridge.listenerCount(event)).toBe(1));
    act(() => bridge.push(event, data));
    expect(toasts.result.current.map((t) => t.text)).toContain(text);
  });
});
