import { mountStatusView } from "./StatusView";

mountStatusView("chat", ["window:init", "window:ipc", "messenger:ready", "messenger:event"]);
