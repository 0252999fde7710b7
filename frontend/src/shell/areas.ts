// The areas of the main window, in the navigation's order. An area is one
// entry here and one folder under areas/; an area whose folder has not
// landed is simply not listed.
import { lazy, type ComponentType, type LazyExoticComponent } from "react";
import type { LucideIcon } from "lucide-react";
import { ArrowUpCircle, Boxes, Layers, Library, LogIn, MessagesSquare, Puzzle, Server, Settings, UserRound, Users, Wallet } from "lucide-react";
import { ru } from "../i18n/ru";

import type { AreaIntent, AreaProps } from "../ui/area";

export type { AreaIntent, AreaProps };

export type IntentEvent = "launcher:friends:open" | "launcher:friends:connect";

export interface AreaDef {
  // Stable: it is remembered as the last area and names the area's
  // navigation item (data-testid "nav-<id>").
  id: string;
  title: string;
  icon: LucideIcon;
  // Listed in the navigation; false for pages reached from elsewhere.
  nav: boolean;
  Page: LazyExoticComponent<ComponentType<AreaProps>>;
  // A kestrova:// link this area shows, as an intent; null: not its link.
  // asked: the player asked for it in the launcher's own window (a card);
  // a link from anywhere else may show a page but opens no window.
  deeplink?: (url: URL, asked: boolean) => AreaIntent | null;
  // The tray's and a second start's events this area answers.
  intents?: Partial<Record<IntentEvent, (data: unknown) => AreaIntent>>;
}

// The manifest a share link names, or "" (nothing to open) for a path that
// is not one.
export function shareFile(path: string | null): string {
  const p = (path ?? "").trim();
  return p.startsWith("/") && p.toLowerCase().endsWith(".kxshare") ? p : "";
}

export const areas: readonly AreaDef[] = [
  {
    id: "library",
    title: ru.nav.library,
    icon: Library,
    nav: true,
    Page: lazy(() => import("../areas/library/LibraryPage")),
    deeplink: (url) => (url.host === "library" ? { kind: "open", data: url.pathname } : null),
  },
  {
    id: "versions",
    title: ru.nav.versions,
    icon: Layers,
    nav: true,
    Page: lazy(() => import("../areas/versions/VersionsPage")),
  },
  {
    id: "mods",
    title: ru.nav.mods,
    icon: Puzzle,
    nav: true,
    Page: lazy(() => import("../areas/mods/ModsPage")),
    deeplink: (url) => (url.host === "mods" ? { kind: "pack", data: url.pathname.replace(/^\//, "") } : null),
  },
  {
    id: "modpacks",
    title: ru.nav.modpacks,
    icon: Boxes,
    nav: true,
    Page: lazy(() => import("../areas/modpacks/ModpacksPage")),
    // kestrova://modpacks/<uuid> opens a published pack;
    // kestrova://modpacks/share?file=<path> a share manifest on this machine,
    // which a link from anywhere may name: only a manifest's own name is
    // taken, as a drop takes it, and the preview asks before anything is made.
    deeplink: (url) =>
      url.host !== "modpacks"
        ? null
        : url.pathname === "/share"
          ? { kind: "share", data: shareFile(url.searchParams.get("file")) }
          : { kind: "open", data: url.pathname.replace(/^\//, "") },
  },
  {
    id: "friends",
    title: ru.nav.friends,
    icon: Users,
    nav: true,
    Page: lazy(() => import("../areas/friends/FriendsPage")),
    intents: {
      "launcher:friends:open": () => ({ kind: "open" }),
      "launcher:friends:connect": (data) => ({ kind: "connect", data }),
    },
  },
  {
    id: "messenger",
    title: ru.nav.messenger,
    icon: MessagesSquare,
    nav: true,
    Page: lazy(() => import("../areas/messenger/MessengerPage")),
    // kestrova://chat/window/<id> from outside shows the chat here.
    deeplink: (url, asked) => (url.host === "chat" ? { kind: "open", data: asked ? url.pathname : url.pathname.replace(/^\/window\//, "/open/") } : null),
  },
  {
    id: "servers",
    title: ru.nav.servers,
    icon: Server,
    nav: true,
    Page: lazy(() => import("../areas/servers/ServersPage")),
    deeplink: (url) =>
      url.host === "server" ? { kind: "server", data: url.pathname.replace(/^\//, "") } : url.host === "hosting" ? { kind: "hosting", data: url.pathname.replace(/^\//, "") } : null,
  },
  {
    id: "commerce",
    title: ru.nav.commerce,
    icon: Wallet,
    nav: true,
    Page: lazy(() => import("../areas/commerce/CommercePage")),
    deeplink: (url) => (url.host === "wallet" ? { kind: "wallet" } : url.host === "support" ? { kind: "support" } : null),
  },
  {
    id: "settings",
    title: ru.nav.settings,
    icon: Settings,
    nav: true,
    Page: lazy(() => import("../areas/settings/SettingsPage")),
    deeplink: (url) => (url.host === "settings" ? { kind: "open" } : null),
  },
  {
    id: "signin",
    title: ru.nav.signin,
    icon: LogIn,
    nav: false,
    Page: lazy(() => import("../areas/account/SignInPage")),
  },
  {
    id: "account",
    title: ru.nav.account,
    icon: UserRound,
    nav: false,
    Page: lazy(() => import("../areas/account/ProfilePage")),
    deeplink: (url) => (url.host === "profile" ? { kind: "open" } : null),
  },
  {
    id: "update",
    title: ru.nav.update,
    icon: ArrowUpCircle,
    nav: false,
    Page: lazy(() => import("../areas/update/UpdateView")),
  },
];

export function findArea(id: string | null | undefined): AreaDef | undefined {
  return areas.find((a) => a.id === id);
}

export const defaultArea = areas.find((a) => a.nav)!.id;
