// A child window's own controls: a chat window kept above the game and
// its size, both remembered for the next chat window, and the call
// window's mark while it shows the screen.
import { useEffect, useRef, useState } from "react";
import { method } from "../bridge/call";
import { onEvent } from "../bridge/events";

const windowID = method("appwindows", "ChildWindowApp", "WindowID");
const setAlwaysOnTop = method("appwindows", "ChildWindowApp", "SetAlwaysOnTop");
const setSize = method("appwindows", "ChildWindowApp", "SetSize");
const setScreenSharing = method("appwindows", "ChildWindowApp", "SetScreenSharing");
const streamActive = method("stream", "Service", "Active");
const memoryGet = method("uimemory", "Service", "Get");
const memorySet = method("uimemory", "Service", "Set");

// A missing or failing memory leaves the window as it opened.
const recall = (key: string) => memoryGet<string>(key).catch(() => "");
const remember = (key: string, value: string) => void memorySet<null>(key, value).catch(() => undefined);

// The compact size is the one a chat window opens at (its width is the
// window's least); the expanded one gives the history room on a desktop.
export const chatSizes = {
  compact: { width: 760, height: 640 },
  expanded: { width: 1080, height: 800 },
} as const;
export type ChatSize = keyof typeof chatSizes;

export const chatMemory = { onTop: "chat.window.onTop", size: "chat.window.size" } as const;

export interface ChatWindowControls {
  // The hub's name of this window ("chat", "chat-2", …); empty until known.
  id: string;
  onTop: boolean;
  size: ChatSize;
  pin: (on: boolean) => void;
  resize: (size: ChatSize) => void;
}

export function useChatWindowControls(): ChatWindowControls {
  const [id, setID] = useState("");
  const [onTop, setOnTop] = useState(false);
  const [size, setSizeState] = useState<ChatSize>("compact");
  // A choice made before the remembered one was read wins over it.
  const chosen = useRef({ onTop: false, size: false });

  const applyOnTop = (on: boolean) => {
    setOnTop(on);
    void setAlwaysOnTop<void>(on).catch(() => undefined);
  };
  const applySize = (s: ChatSize) => {
    setSizeState(s);
    void setSize<void>(chatSizes[s].width, chatSizes[s].height).catch(() => undefined);
  };

  useEffect(() => {
    windowID<string>().then(setID, () => undefined);
    void Promise.all([recall(chatMemory.onTop), recall(chatMemory.size)]).then(([top, s]) => {
      if (top === "on" && !chosen.current.onTop) applyOnTop(true);
      if (s === "expanded" && !chosen.current.size) applySize("expanded");
    });
  }, []);

  return {
    id,
    onTop,
    size,
    pin: (on) => {
      chosen.current.onTop = true;
      remember(chatMemory.onTop, on ? "on" : "off");
      applyOnTop(on);
    },
    resize: (s) => {
      chosen.current.size = true;
      remember(chatMemory.size, s);
      applySize(s);
    },
  };
}

// Marks the window while its broadcast is live, and only then: the mark
// follows the broadcast service's own state, wherever the broadcast was
// started. Returns the stop of the following.
export function followScreenSharing(): () => void {
  let marked = false;
  let heard = false;
  const mark = (on: boolean) => {
    if (on === marked) return;
    marked = on;
    void setScreenSharing<void>(on).catch(() => undefined);
  };
  const off = onEvent<{ state?: string }>("stream:state", (s) => {
    heard = true;
    mark(s.state === "live");
  });
  // An event heard before the answer is newer than it.
  streamActive<boolean>().then(
    (on) => !heard && mark(on),
    () => undefined,
  );
  return off;
}
