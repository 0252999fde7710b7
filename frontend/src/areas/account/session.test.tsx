import { afterEach, describe, expect, it } from "vitest";
import { act, render, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider, useQuery } from "@tanstack/react-query";
import { installFakeBridge, removeFakeBridge } from "../../test/fakeBridge";
import { AccountMenu } from "./AccountMenu";
import { accountKeys, useLogout } from "./api";
import { useSessionChanges } from "./session";

afterEach(() => removeFakeBridge());

// Records what the shell would do: the area it shows, with the signed-in
// step finishing only when the test lets it (the shell's memory read).
function Probe({ seen, release }: { seen: string[]; release: Promise<void> }) {
  useSessionChanges({
    signedOut: () => seen.push("signin"),
    signedIn: (still) => {
      seen.push("in");
      void release.then(() => still() && seen.push("library"));
    },
  });
  return null;
}

describe("session changes", () => {
  it("a sign-in blink that a sign-out follows does not take the page off the sign-in area later", async () => {
    installFakeBridge({ "auth.Service.AuthStatus": () => ({ authorized: false }) });
    const client = new QueryClient({ defaultOptions: { queries: { retry: false, staleTime: Infinity } } });
    const seen: string[] = [];
    let open!: () => void;
    const release = new Promise<void>((r) => (open = r));
    render(
      <QueryClientProvider client={client}>
        <Probe seen={seen} release={release} />
      </QueryClientProvider>,
    );
    await waitFor(() => expect(seen).toEqual(["signin"]));
    // A read that raced the sign-out answers "signed in", the next one not.
    act(() => client.setQueryData(accountKeys.status, { authorized: true }));
    await waitFor(() => expect(seen).toEqual(["signin", "in"]));
    act(() => client.setQueryData(accountKeys.status, { authorized: false }));
    await waitFor(() => expect(seen).toEqual(["signin", "in", "signin"]));
    await act(async () => {
      open();
      await release;
    });
    expect(seen).toEqual(["signin", "in", "signin"]);
  });

  it("a sign-in that holds ends on the remembered area", async () => {
    installFakeBridge({ "auth.Service.AuthStatus": () => ({ authorized: false }) });
    const client = new QueryClient({ defaultOptions: { queries: { retry: false, staleTime: Infinity } } });
    const seen: string[] = [];
    render(
      <QueryClientProvider client={client}>
        <Probe seen={seen} release={Promise.resolve()} />
      </QueryClientProvider>,
    );
    await waitFor(() => expect(seen).toEqual(["signin"]));
    act(() => client.setQueryData(accountKeys.status, { authorized: true }));
    await waitFor(() => expect(seen).toEqual(["signin", "in", "library"]));
  });

  it("a sign-out from the page reaches the shell", async () => {
    let authorized = true;
    installFakeBridge({
      "auth.Service.AuthStatus": () => ({ authorized }),
      "auth.Service.Logout": () => {
        authorized = false;
        return { ok: true };
      },
    });
    const client = new QueryClient({ defaultOptions: { queries: { retry: false, staleTime: Infinity } } });
    const seen: string[] = [];
    let logout!: () => void;
    function SignOut() {
      const m = useLogout();
      logout = () => m.mutate();
      return null;
    }
    render(
      <QueryClientProvider client={client}>
        <Probe seen={seen} release={Promise.resolve()} />
        <SignOut />
      </QueryClientProvider>,
    );
    await waitFor(() => expect(client.getQueryData(accountKeys.status)).toEqual({ authorized: true }));
    act(() => logout());
    await waitFor(() => expect(seen).toEqual(["signin"]));
  });

  it("a sign-in and a sign-out the back end tells of are followed by the shell and the title bar", async () => {
    // The page read the status once and keeps it: only the event makes it read again.
    let status: Record<string, unknown> = { authorized: false, offlineMode: false, apiEndpoint: "x", officialAuthorized: false };
    const bridge = installFakeBridge({ "auth.Service.AuthStatus": () => status });
    const client = new QueryClient({ defaultOptions: { queries: { retry: false, staleTime: Infinity } } });
    const seen: string[] = [];
    render(
      <QueryClientProvider client={client}>
        <Probe seen={seen} release={Promise.resolve()} />
        <AccountMenu onOpen={() => {}} />
      </QueryClientProvider>,
    );
    await waitFor(() => expect(seen).toEqual(["signin"]));
    expect(screen.getByTestId("account-menu-signin")).toBeTruthy();

    status = { ...status, authorized: true, login: "alina", username: "Alina" };
    act(() => bridge.push("auth:session", { ...status }));
    expect((await screen.findByTestId("account-menu-name")).textContent).toBe("Alina");
    await waitFor(() => expect(seen).toEqual(["signin", "in", "library"]));

    // What the page kept of the account goes with it.
    act(() => client.setQueryData(accountKeys.profile, { login: "alina" }));
    status = { authorized: false, offlineMode: false, apiEndpoint: "x", officialAuthorized: false };
    act(() => bridge.push("auth:session", { ...status }));
    expect(await screen.findByTestId("account-menu-signin")).toBeTruthy();
    await waitFor(() => expect(seen).toEqual(["signin", "in", "library", "signin"]));
    expect(client.getQueryData(accountKeys.profile)).toBeUndefined();
  });

  it("every record of the account that left goes at a change of account, on view or not", async () => {
    let status: Record<string, unknown> = { authorized: true, login: "alina", username: "Alina" };
    let wallet = "alina-wallet";
    const bridge = installFakeBridge({ "auth.Service.AuthStatus": () => status });
    const client = new QueryClient({ defaultOptions: { queries: { retry: false, staleTime: Infinity } } });
    const onView = ["commerce", "history"];
    function Wallet() {
      const q = useQuery({ queryKey: onView, queryFn: () => wallet });
      return <span data-testid="wallet">{q.data ?? ""}</span>;
    }
    render(
      <QueryClientProvider client={client}>
        <AccountMenu onOpen={() => {}} />
        <Wallet />
      </QueryClientProvider>,
    );
    await waitFor(() => expect(screen.getByTestId("wallet").textContent).toBe("alina-wallet"));
    const kept = [["hosting", "servers"], ["friends", "list"], ["servers", "own", 3], ["messenger", "conversation"]];
    act(() => kept.forEach((k) => client.setQueryData(k, "alina's")));
    act(() => client.setQueryData(["versions", "installed"], ["1.20.1"]));

    for (const [next, shown] of [
      [{ authorized: false }, "no-wallet"],
      [{ authorized: true, login: "boris", username: "Boris" }, "boris-wallet"],
    ] as const) {
      kept.forEach((k) => client.setQueryData(k, "alina's"));
      status = next;
      wallet = shown;
      act(() => bridge.push("auth:session", { ...status }));
      for (const k of kept) await waitFor(() => expect(client.getQueryData(k)).toBeUndefined());
      await waitFor(() => expect(screen.getByTestId("wallet").textContent).toBe(shown));
    }
    // What belongs to no account stays.
    expect(client.getQueryData(["versions", "installed"])).toEqual(["1.20.1"]);
  });

  it("a status read that was under way when the event came is not the one kept", async () => {
    // The first read is answered only after the sign-in it missed.
    let answerFirst!: (v: unknown) => void;
    let reads = 0;
    const bridge = installFakeBridge({
      "auth.Service.AuthStatus": () =>
        ++reads === 1 ? new Promise((r) => (answerFirst = r)) : { authorized: true, username: "Alina", login: "alina" },
    });
    const client = new QueryClient({ defaultOptions: { queries: { retry: false, staleTime: Infinity } } });
    render(
      <QueryClientProvider client={client}>
        <AccountMenu onOpen={() => {}} />
      </QueryClientProvider>,
    );
    await waitFor(() => expect(reads).toBe(1));
    act(() => bridge.push("auth:session", { authorized: true, username: "Alina", login: "alina" }));
    expect((await screen.findByTestId("account-menu-name")).textContent).toBe("Alina");
    await act(async () => answerFirst({ authorized: false }));
    expect(screen.getByTestId("account-menu-name").textContent).toBe("Alina");
    expect(client.getQueryData(accountKeys.status)).toMatchObject({ authorized: true });
  });
});
