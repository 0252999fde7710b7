import { mountStatusView } from "./StatusView";

mountStatusView("overlay", ["init-data"]);
