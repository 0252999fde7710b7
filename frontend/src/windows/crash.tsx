import { createRoot } from "react-dom/client";
import { CrashView } from "../areas/library/CrashView";
import { heldEvent } from "../bridge/heldEvent";
import { mountStatusView } from "./StatusView";

const useCrashData = heldEvent<{ path?: string }>("crash-data");

// The crash window: the text the launcher hands over ("crash-data": the
// crash report or the log) in the same view the main window shows, with
// the window's own state below it.
function CrashWindow() {
  const data = useCrashData();
  if (data === null) return null;
  const text = typeof data?.path === "string" ? data.path : "";
  const cause = text.split("\n").find((l) => l.trim())?.trim().slice(0, 300);
  return (
    <main className="library-crash-window">
      <CrashView crash={{ available: true, error: cause, logContent: text }} actions={false} />
    </main>
  );
}

const host = document.createElement("div");
host.id = "crash";
document.body.insertBefore(host, document.getElementById("root"));
createRoot(host).render(<CrashWindow />);
mountStatusView("crash", ["crash-data"]);
