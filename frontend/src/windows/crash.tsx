import { mountStatusView } from "./StatusView";

mountStatusView("crash", ["crash-data"]);
