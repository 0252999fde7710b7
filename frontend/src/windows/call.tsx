import { createRoot } from "react-dom/client";
import { CallWindow } from "../areas/calls/CallWindow";
import "../styles/base.css";
import { ErrorBoundary } from "../ui/ErrorBoundary";
import { followScreenSharing } from "./controls";

// For the life of the window: the broadcast may start and end many times.
followScreenSharing();

createRoot(document.getElementById("root")!).render(
  <ErrorBoundary>
    <CallWindow />
  </ErrorBoundary>,
);
