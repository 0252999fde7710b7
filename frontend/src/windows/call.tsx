import { mountStatusView } from "./StatusView";

mountStatusView("call", ["window:init", "window:ipc", "calls:state", "calls:ended"]);
