import { useCallback } from "react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { pushToast } from "../../ui/toasts";
import { game } from "./api";
import type { LibraryItem } from "./types";

export function loaderName(loader: string): string {
  const key = loader.toLowerCase();
  return ru.library.loaders[key] ?? (loader || ru.library.vanilla);
}

// Starts a pack or a version with the account the player is signed in
// with; the game bar follows the launch from its events.
export function usePlay() {
  return useCallback(async (item: Pick<LibraryItem, "kind" | "id">, server?: string) => {
    try {
      await game.start({
        launch: item.kind === "pack" ? { modpack: item.id } : { vanilla: item.id },
        profile: "velkapi",
        ...(server ? { server_data: server } : {}),
      });
    } catch (e) {
      pushToast("error", errorText(e));
    }
  }, []);
}
