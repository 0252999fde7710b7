import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { method } from "../../bridge/call";
import { useEvent } from "../../bridge/events";
import type { ConnectivityStatus } from "./types";

const status = method("connectivity", "Service", "Status");
const checkNow = method("connectivity", "Service", "CheckNow");

export const connectivityKey = ["connectivity", "status"] as const;

// Counts the changes heard, so an answer to Status() that was asked for
// before a change does not replace it.
let changes = 0;

// The status on first use, then each "connectivity:changed" replaces it.
export function useConnectivity() {
  const qc = useQueryClient();
  useEvent<ConnectivityStatus>("connectivity:changed", (st) => {
    changes++;
    qc.setQueryData(connectivityKey, st);
  });
  return useQuery({
    queryKey: connectivityKey,
    queryFn: async () => {
      const before = changes;
      const st = await status<ConnectivityStatus>();
      return changes === before ? st : (qc.getQueryData<ConnectivityStatus>(connectivityKey) ?? st);
    },
    staleTime: Infinity,
  });
}

export function useCheckNow() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: () => checkNow<ConnectivityStatus>(),
    onSuccess: (st) => qc.setQueryData(connectivityKey, st),
  });
}

export type Connectivity = "online" | "serviceDown" | "offline" | "checking";

export function connectivityOf(st: ConnectivityStatus | undefined): Connectivity {
  if (!st) return "checking";
  if (st.online) return "online";
  if (st.checking && st.since === 0) return "checking";
  return st.internetOnline ? "serviceDown" : "offline";
}
