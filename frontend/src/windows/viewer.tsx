import { mountStatusView } from "./StatusView";

mountStatusView("viewer", ["window:init", "window:ipc"]);
