import { useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { Gamepad2, MessageCircle, Phone, Users } from "lucide-react";
import { overlayOps } from "../areas/messenger/api";
import { Monogram } from "../areas/messenger/MessageText";
import type { OverlayInfo } from "../areas/messenger/types";
import "../areas/messenger/messenger.css";
import { windowOps } from "../bridge/window";
import { ru } from "../i18n/ru";
import "../styles/base.css";
import { heldEvent } from "../bridge/heldEvent";
import { method } from "../bridge/call";
import "./windows.css";

const t = ru.messenger;
// How long the card stays when nobody clicks it.
const showFor = 6000;
const useInitData = heldEvent<OverlayInfo>("init-data");
// An invitation waits for its answer longer than a message does.
const inviteFor = 20000;
const openFriends = method("appwindows", "OverlayApp", "OpenFriends");
const connectToFriend = method("appwindows", "OverlayApp", "ConnectToFriend");

// The pointer over the card holds it, and its time starts again once the
// pointer leaves: a player reaching for the card does not see it go from
// under the click. Heard on the document, so a card that changes under a
// still pointer (its data coming) stays held.
function usePointerOver(): boolean {
  const [over, setOver] = useState(false);
  useEffect(() => {
    const on = () => setOver(true);
    const off = (e: MouseEvent) => {
      if (!e.relatedTarget) setOver(false);
    };
    document.addEventListener("mouseover", on);
    document.addEventListener("mouseout", off);
    return () => {
      document.removeEventListener("mouseover", on);
      document.removeEventListener("mouseout", off);
    };
  }, []);
  return over;
}

function OverlayCard() {
  const info = useInitData();
  const over = usePointerOver();
  useEffect(() => {
    if (!info || over) return;
    const id = window.setTimeout(() => windowOps.quit(), info.kind === "invite" ? inviteFor : showFor);
    return () => window.clearTimeout(id);
  }, [info, over]);
  if (info?.kind === "invite") return <InviteCard info={info} />;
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
      {/* Full while held; it runs down again from the start once let go. */}
      <span key={over ? "held" : "running"} className="msgr-overlay__bar" style={{ animationDuration: `${showFor}ms`, animationPlayState: over ? "paused" : "running" }} />
    </button>
  );
}

// A friend asks the player into the game: joining hands the card's own
// record to the launcher, which takes it to the friends area with the
// invitation; the other button only opens the friends area.
function InviteCard({ info }: { info: OverlayInfo }) {
  const ti = ru.windows.invite;
  // The window says whose invitation it holds once it shows it: after the
  // frame that draws it.
  useEffect(() => {
    let id = requestAnimationFrame(() => {
      id = requestAnimationFrame(() => windowOps.setTitle(ti.title(info.login)));
    });
    return () => cancelAnimationFrame(id);
  }, [ti, info.login]);
  return (
    <div className="msgr-overlay kx-overlay-invite" data-testid="overlay-card" data-kind="invite" role="alertdialog" aria-label={ti.label(info.login)}>
      <Monogram name={info.login} id={info.login.length} size={44} />
      <span className="msgr-overlay__main">
        <span className="msgr-overlay__kind">
          <Gamepad2 size={11} aria-hidden="true" /> {ti.kind}
        </span>
        <span className="msgr-overlay__who" data-testid="overlay-who">
          {info.login}
        </span>
        <span className="msgr-overlay__where">{ti.where(info.serverName)}</span>
      </span>
      <span className="kx-overlay-invite__actions">
        <button
          type="button"
          className="kx-overlay-invite__join"
          data-testid="overlay-join"
          onClick={() => void connectToFriend({ ...info, invite: true }).catch(() => undefined)}
        >
          {ti.join}
        </button>
        <button type="button" className="kx-overlay-invite__friends" data-testid="overlay-friends" onClick={() => void openFriends().catch(() => undefined)}>
          <Users size={13} aria-hidden="true" /> {ti.friends}
        </button>
      </span>
      <span className="msgr-overlay__bar" style={{ animationDuration: `${inviteFor}ms` }} />
    </div>
  );
}

createRoot(document.getElementById("root")!).render(<OverlayCard />);
