import type { ReactNode } from "react";
import { renderHook, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge } from "../../test/fakeBridge";
import { useSecureRuntime } from "./api";

afterEach(removeFakeBridge);

const refusal = () => {
  throw "secure runtime is only available on Windows";
};
const reads = ["Summary", "Events", "Processes", "Network", "Files", "Alerts"];

function run(active: boolean) {
  const bridge = installFakeBridge({
    "secureruntime.Service.Active": () => active,
    ...Object.fromEntries(reads.map((m) => [`secureruntime.Service.${m}`, active ? () => (m === "Summary" ? {} : []) : refusal])),
  });
  const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={qc}>{children}</QueryClientProvider>;
  return { bridge, hook: renderHook(() => useSecureRuntime(), { wrapper }) };
}

describe("the secure runtime's state", () => {
  it("asks nothing after Active answers false", async () => {
    const { bridge, hook } = run(false);
    await waitFor(() => expect(hook.result.current.isSuccess).toBe(true));
    expect(hook.result.current.data).toEqual({ active: false, summary: "", lists: [] });
    expect(bridge.calls.map((c) => c.name)).toEqual(["secureruntime.Service.Active"]);
  });

  it("reads the summary and the five lists while it runs", async () => {
    const { bridge, hook } = run(true);
    await waitFor(() => expect(hook.result.current.isSuccess).toBe(true));
    expect(hook.result.current.data?.lists.map((l) => l.key)).toEqual(["events", "processes", "network", "files", "alerts"]);
    expect(new Set(bridge.calls.map((c) => c.name))).toEqual(new Set(["Active", ...reads].map((m) => `secureruntime.Service.${m}`)));
  });
});
