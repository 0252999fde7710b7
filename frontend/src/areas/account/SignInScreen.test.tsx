import { afterEach, describe, expect, it } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { installFakeBridge, removeFakeBridge } from "../../test/fakeBridge";
import { useAuthStatus } from "./api";
import { SignInScreen } from "./SignInScreen";

// What the shell and the title bar read beside the screen.
function Status() {
  const s = useAuthStatus();
  return <span data-testid="probe">{s.data?.authorized ? "in" : "out"}</span>;
}

afterEach(() => removeFakeBridge());

const TOKEN = "eyJ.token-that-must-stay-out.sig";
const PASSWORD = "Pa55-word-never-kept";

function mount(methods: Parameters<typeof installFakeBridge>[0]) {
  const bridge = installFakeBridge({
    "auth.Service.AuthStatus": () => ({ authorized: true, offlineMode: false, apiEndpoint: "x", launcherToken: TOKEN, officialAuthorized: false }),
    ...methods,
  });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <SignInScreen offline={false} />
      <Status />
    </QueryClientProvider>,
  );
  // Everything the page's memory holds: queries, mutations with their variables.
  const memory = () =>
    JSON.stringify([
      client.getQueryCache().getAll().map((q) => q.state.data),
      client.getMutationCache().getAll().map((m) => m.state.data),
    ]);
  return { bridge, client, memory };
}

function type(testId: string, value: string) {
  fireEvent.change(screen.getByTestId(testId), { target: { value } });
}

describe("sign-in screen", () => {
  it("signs in without keeping the token, and puts a refusal under the password it empties", async () => {
    let answer: unknown = { ok: false, apiEndpoint: "x", message: 'Неверный логин или пароль | raw={"status":false}' };
    const { bridge, memory } = mount({ "auth.Service.LoginVelkAPI": () => answer });
    type("signin-login-input", " alina ");
    type("signin-password-input", PASSWORD);
    fireEvent.click(screen.getByTestId("signin-login-submit"));
    expect(await screen.findByTestId("signin-password-error")).toHaveProperty("textContent", "Неверный логин или пароль");
    expect((screen.getByTestId("signin-password-input") as HTMLInputElement).value).toBe("");
    expect(bridge.calls.at(-1)).toEqual({ name: "auth.Service.LoginVelkAPI", args: ["alina", PASSWORD] });

    answer = { ok: true, apiEndpoint: "x", accessToken: TOKEN, launcherToken: TOKEN };
    type("signin-password-input", PASSWORD);
    fireEvent.click(screen.getByTestId("signin-login-submit"));
    await waitFor(() => expect(bridge.calls.filter((c) => c.name === "auth.Service.LoginVelkAPI")).toHaveLength(2));
    const statusReads = () => bridge.calls.filter((c) => c.name === "auth.Service.AuthStatus").length;
    // The sign-in makes every account record stale: the status is read again.
    await waitFor(() => expect(statusReads()).toBe(2));
    expect(screen.getByTestId("probe").textContent).toBe("in");
    expect(memory()).not.toContain(TOKEN);
    expect(memory()).not.toContain(PASSWORD);
    expect(localStorage.length + sessionStorage.length).toBe(0);
  });

  it("checks the registration in the page and sends nothing while a field is wrong", async () => {
    const { bridge } = mount({ "auth.Service.RegisterVelkAPI": () => ({ ok: true, apiEndpoint: "x" }) });
    fireEvent.click(screen.getByTestId("signin-tab-register"));
    type("signin-email-input", "a@b.ru");
    type("signin-username-input", "12345");
    type("signin-new-password-input", PASSWORD);
    type("signin-repeat-input", PASSWORD);
    fireEvent.click(screen.getByTestId("signin-register-submit"));
    expect(await screen.findByTestId("signin-username-error")).toHaveProperty("textContent", "Ник не может состоять из одних цифр");
    expect(bridge.calls.some((c) => c.name === "auth.Service.RegisterVelkAPI")).toBe(false);
  });

  it("waits for the browser, then shows the chain's failure with its code and a retry", async () => {
    let finish: (v: unknown) => void = () => {};
    mount({ "auth.Service.LoginMicrosoftAndVelkAPI": () => new Promise((r) => (finish = r)) });
    fireEvent.click(screen.getByTestId("signin-microsoft"));
    expect(await screen.findByTestId("signin-microsoft-waiting")).toBeTruthy();
    finish({ ok: false, apiEndpoint: "x", code: "cancelled", message: "Вход в браузере отменён" });
    const err = await screen.findByTestId("signin-microsoft-error");
    expect(err.dataset.code).toBe("cancelled");
    expect(err.textContent).toContain("Вход в браузере отменён");
    expect(screen.getByTestId("signin-microsoft").textContent).toContain("Попробовать снова");
  });
});
