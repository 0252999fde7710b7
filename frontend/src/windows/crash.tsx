import { useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { onEvent } from "../bridge/events";
import { CrashView } from "../areas/library/CrashView";
import { mountStatusView } from "./StatusView";

// The crash window: the text the launcher hands over ("crash-data": the
// crash report or the log) in the same view the main window shows, with
// the window's own state below it.
function CrashWindow() {
  const [text, setText] = useState<string | null>(null);
  useEffect(() => onEvent<{ path?: string }>("crash-data", (d) => setText(typeof d?.path === "string" ? d.path : "")), []);
  if (text === null) return null;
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
