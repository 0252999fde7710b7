import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { method } from "../../bridge/call";
import type { Settings } from "./types";

const getSettings = method("launcherconfig", "Service", "GetSettings");
const updateSettings = method("launcherconfig", "Service", "UpdateSettings");

export const settingsKey = ["launcherconfig", "settings"] as const;

export function useSettings() {
  return useQuery({ queryKey: settingsKey, queryFn: () => getSettings<Settings>() });
}

// Saves the whole record; the service answers with what it stored (after
// its own clamps), which becomes the page's copy.
export function useUpdateSettings() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (next: Settings) => updateSettings<Settings>(next),
    onSuccess: (stored) => qc.setQueryData(settingsKey, stored),
  });
}
