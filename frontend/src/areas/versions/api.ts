import { useQuery } from "@tanstack/react-query";
import { method } from "../../bridge/call";

const installed = method("system", "Service", "ListInstalledVersions");
const all = method("system", "Service", "ListAllMinecraftVersions");
const start = method("system", "Service", "SmartStartAsync");

export function useVersionLists(includeAll: boolean) {
  // A launch from any page may have installed a version since: read afresh
  // each time the page opens.
  const inst = useQuery({
    queryKey: ["versions", "installed"],
    queryFn: async () => (await installed<string[] | null>()) ?? [],
    refetchOnMount: "always",
  });
  const manifest = useQuery({
    queryKey: ["versions", "manifest", includeAll],
    queryFn: async () => (await all<string[] | null>(includeAll)) ?? [],
    staleTime: 5 * 60_000,
  });
  return { inst, manifest };
}

// A version launch installs what is missing and checks the rest first.
export function playVersion(version: string) {
  return start<string>({ launch: { vanilla: version }, profile: "velkapi" });
}
