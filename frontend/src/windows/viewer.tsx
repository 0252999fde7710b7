import { createRoot } from "react-dom/client";
import { MediaViewer } from "../areas/calls/MediaViewer";
import "../styles/base.css";
import { ErrorBoundary } from "../ui/ErrorBoundary";

createRoot(document.getElementById("root")!).render(
  <ErrorBoundary>
    <MediaViewer />
  </ErrorBoundary>,
);
