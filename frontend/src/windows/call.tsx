import { createRoot } from "react-dom/client";
import { CallWindow } from "../areas/calls/CallWindow";
import "../styles/base.css";
import { ErrorBoundary } from "../ui/ErrorBoundary";

createRoot(document.getElementById("root")!).render(
  <ErrorBoundary>
    <CallWindow />
  </ErrorBoundary>,
);
