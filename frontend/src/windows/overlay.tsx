import { useEffect } from "react";
import { createRoot } from "react-dom/client";
import { MessageCircle, Phone } from "lucide-react";
import { overlayOps } from "../areas/messenger/api";
import { Monogram } from "../areas/messenger/MessageText";
import type { OverlayInfo } from "../areas/messenger/types";
import "../areas/messenger/messenger.css";
import { windowOps } from "../bridge/window";
import { ru } from "../i18n/ru";
import "../styles/base.css";
import { heldEvent } from "../bridge/heldEvent";

const t = ru.messenger;
// How long the card stays when nobody clicks it.
const showFor = 6000;
const useInitData = heldEvent<OverlayInfo>("init-data");

function OverlayCard() {
  const info = useInitData();
  useEffect(() => {
    if (!info) return;
    const id = window.setTimeout(() => windowOps.quit(), showFor);
    return () => window.clearTimeout(id);
  }, [info]);
  // The window shows before its data comes: a click on it then opens the
  // conversation too (the process knows which from its start).
  if (!info) return <button type="button" className="msgr-overlay" data-testid="overlay-card" aria-label={t.overlayMessage} onClick={() => void overlayOps.openChat()} />;
  const call = info.kind === "call";
  const name = info.login || info.serverName;
  return (
    <button
      type="button"
      className="msgr-overlay"
      data-testid="overlay-card"
      data-kind={info.kind}
      aria-label={t.overlayOpen(name)}
      onClick={() => void overlayOps.openChat()}
    >
      <Monogram name={name} id={Number(info.conversation) || name.length} size={44} />
      <span className="msgr-overlay__main">
        <span className="msgr-overlay__kind">
          {call ? <Phone size={11} aria-hidden="true" /> : <MessageCircle size={11} aria-hidden="true" />} {call ? t.overlayCall : t.overlayMessage}
        </span>
        <span className="msgr-overlay__who" data-testid="overlay-who">
          {info.login}
        </span>
        {info.serverName && <span className="msgr-overlay__where">{info.serverName}</span>}
      </span>
      <span className="msgr-overlay__bar" style={{ animationDuration: `${showFor}ms` }} />
    </button>
  );
}

createRoot(document.getElementById("root")!).render(<OverlayCard />);
