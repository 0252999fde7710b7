// Playing together: the world this launcher shares with friends, or the
// friend's world it joins, with the route the game's connection takes.
import { useState } from "react";
import { CircleStop, Copy, Globe, LogIn, LogOut, RotateCcw, UserMinus } from "lucide-react";
import { errorText } from "../../bridge/call";
import { formatBytes, formatNumber } from "../../i18n/format";
import { ru } from "../../i18n/ru";
import { Button, IconButton } from "../../ui/Button";
import { pushToast } from "../../ui/toasts";
import {
  useCloseServer,
  useConnectFriend,
  useJoin,
  useJoinShared,
  useKick,
  useLeave,
  useLeaveShared,
  useOpenServer,
  useP2PStatus,
  useRelayJoin,
  useRelayOptions,
  useRelayStatus,
  useSharedWorlds,
  useStopSharing,
  type Join,
} from "./api";
import { ladder, rungs } from "./model";
import type { RelayStatus } from "./types";

const t = ru.friends.play;

export function PlayPanel() {
  const relay = useRelayStatus();
  const join = useJoin();
  const status = relay.data;
  const hosting = !!status?.active && status.role === "host";
  return (
    <section className="friends-card friends-play" aria-labelledby="friends-play-title" data-testid="friends-play">
      <h2 id="friends-play-title" className="friends-card__title">{t.title}</h2>
      {join ? (
        <JoinView join={join} relay={status} />
      ) : hosting ? (
        <HostView status={status} />
      ) : (
        <>
          <p className="friends-muted">{t.idle}</p>
          <ServerRooms />
        </>
      )}
    </section>
  );
}

function HostView({ status }: { status: RelayStatus }) {
  const stop = useStopSharing();
  const kick = useKick();
  // Those who left stay listed as such, so the host sees who was there.
  const members = [...(status.playWith ?? [])].sort((a, b) => Number(a.status === "disconnected") - Number(b.status === "disconnected"));
  const access = status.canConnect ? (t.accessKinds[status.canConnect] ?? status.canConnect) : "";
  return (
    <div className="friends-play__body" data-testid="play-host" data-session={status.sessionId ?? ""}>
      <div className="friends-play__state friends-play__state--on">
        <Globe size={18} aria-hidden="true" />
        <span>{t.hosting}</span>
      </div>
      <dl className="friends-play__facts">
        <dt>{t.world}</dt>
        <dd data-testid="play-host-world">{status.worldName || "—"}</dd>
        {access && (
          <>
            <dt>{t.access}</dt>
            <dd data-testid="play-host-access-now">{access}</dd>
          </>
        )}
        <dt>{t.transport}</dt>
        <dd data-testid="play-host-transport">{status.transportLabel || t.rung.relay}</dd>
        <dt>{t.connectedLabel}</dt>
        <dd data-testid="play-host-connected">{formatNumber(status.connected)}</dd>
        <dt>{t.trafficLabel}</dt>
        <dd data-testid="play-host-traffic">{t.traffic(formatBytes(status.inboundBps), formatBytes(status.outboundBps))}</dd>
      </dl>
      <HostOptions status={status} />
      <h3 className="friends-card__sub">{t.members}</h3>
      {members.length === 0 ? (
        <p className="friends-muted" data-testid="play-host-nobody">{t.nobody}</p>
      ) : (
        <ul className="friends-people">
          {members.map((m) => {
            const name = m.nickname || m.login || `#${m.userId}`;
            return (
              <li
                key={m.userId}
                className={`friends-person${m.status === "disconnected" ? " friends-person--gone" : ""}`}
                data-testid="play-member"
                data-user={m.login ?? ""}
                data-connect={m.connectType}
                data-status={m.status}
              >
                <div className="friends-person__text">
                  <div className="friends-row__name">{name}</div>
                  <div className="friends-muted">{[t.connectType[m.connectType] ?? m.connectType, t.memberStatus[m.status] ?? m.status].filter(Boolean).join(" · ")}</div>
                </div>
                {m.status !== "disconnected" && <IconButton
                  icon={UserMinus}
                  label={t.kick}
                  disabled={kick.isPending}
                  onClick={() => kick.mutate(m.userId, { onError: (e) => pushToast("error", errorText(e)) })}
                />}
              </li>
            );
          })}
        </ul>
      )}
      <Button
        variant="danger"
        icon={CircleStop}
        busy={stop.isPending}
        data-testid="play-host-stop"
        onClick={() => stop.mutate(undefined, { onSuccess: () => pushToast("info", t.stopped), onError: (e) => pushToast("error", errorText(e)) })}
      >
        {t.stop}
      </Button>
    </div>
  );
}

function JoinView({ join, relay }: { join: Join; relay?: RelayStatus }) {
  const p2p = useP2PStatus(!!join.result);
  const leave = useLeave();
  const again = useConnectFriend();
  const client = join.result ? p2p.data?.clients?.[join.result.id] : undefined;
  const peer = client?.peers?.[0];
  const transport = client?.currentTransport || undefined;
  const failed = !!join.error || peer?.status === "failed";
  const connected = !failed && (client?.activeConnections ?? 0) > 0;
  const state = failed ? "failed" : !join.result ? "connecting" : connected ? "connected" : "ready";
  const steps = ladder(transport, peer?.status);
  const address = join.result ? `127.0.0.1:${join.result.localPort}` : "";
  const login = join.friend.login;
  const joinedRelay = relay?.active && relay.role === "join" ? relay : undefined;
  return (
    <div className="friends-play__body" data-testid="play-join" data-state={state} data-transport={transport ?? ""} data-user={login}>
      <div className={`friends-play__state friends-play__state--${state}`}>
        <Globe size={18} aria-hidden="true" />
        <span>
          <strong>{t.joinTitle(login)}</strong> · {t[state]}
        </span>
      </div>
      <h3 className="friends-card__sub">{t.ladder}</h3>
      <ol className="friends-ladder">
        {rungs.map((r) => (
          <li key={r} className={`friends-ladder__rung friends-ladder__rung--${steps[r]}`} data-testid="play-rung" data-kind={r} data-state={steps[r]}>
            <span className="friends-ladder__dot" aria-hidden="true" />
            <span className="friends-ladder__name">{t.rung[r]}</span>
            <span className="friends-muted">{t.rungState[steps[r]]}</span>
          </li>
        ))}
      </ol>
      {join.result && (
        <>
          <p className="friends-play__lan">{t.lanEntry(login)}</p>
          <div className="friends-play__address">
            <span className="friends-muted">{t.address}</span>
            <code data-testid="play-address">{address}</code>
            <IconButton
              icon={Copy}
              label={t.copy}
              onClick={() => void navigator.clipboard?.writeText(address).then(() => pushToast("success", t.copied), () => undefined)}
            />
          </div>
        </>
      )}
      {connected && joinedRelay && (
        <p className="friends-muted" data-testid="play-join-traffic">
          {[joinedRelay.transportLabel, joinedRelay.worldName, t.traffic(formatBytes(joinedRelay.inboundBps), formatBytes(joinedRelay.outboundBps))]
            .filter(Boolean)
            .join(" · ")}
        </p>
      )}
      {failed && (
        <div className="friends-play__error" role="alert" data-testid="play-error">
          <p>{join.error || peer?.lastError || t.failed}</p>
          <p className="friends-muted">{t.hint}</p>
          <Button icon={RotateCcw} busy={again.isPending} onClick={() => again.mutate(join.friend)}>
            {t.retry}
          </Button>
        </div>
      )}
      <Button variant="ghost" icon={LogOut} busy={leave.isPending} data-testid="play-leave" onClick={() => leave.mutate()}>
        {t.leave}
      </Button>
    </div>
  );
}

function HostOptions({ status }: { status: RelayStatus }) {
  const save = useRelayOptions();
  const [canConnect, setCanConnect] = useState(status.canConnect || "friends");
  const [listed, setListed] = useState(status.share?.enabled ?? false);
  const [name, setName] = useState(status.share?.name || status.worldName || "");
  const apply = () =>
    save.mutate(
      { canConnect, share: { enabled: listed, name: name.trim(), description: "" } },
      { onSuccess: () => pushToast("success", t.optionsSaved), onError: (e) => pushToast("error", errorText(e)) },
    );
  return (
    <div className="friends-play__options" data-testid="play-host-options">
      <label className="friends-play__option">
        <span className="friends-muted">{t.accessLabel}</span>
        <select className="friends-search__input" value={canConnect} data-testid="play-host-access" onChange={(e) => setCanConnect(e.target.value)}>
          {["friends", "all", "invite"].map((v) => (
            <option key={v} value={v}>
              {t.accessKinds[v]}
            </option>
          ))}
        </select>
      </label>
      <label className="friends-sync__always">
        <input type="checkbox" checked={listed} data-testid="play-host-listed" onChange={(e) => setListed(e.target.checked)} />
        {t.listed}
      </label>
      {listed && (
        <label className="friends-play__option">
          <span className="friends-muted">{t.listedName}</span>
          <input className="friends-search__input" value={name} maxLength={80} data-testid="play-host-listed-name" onChange={(e) => setName(e.target.value)} />
        </label>
      )}
      <Button busy={save.isPending} data-testid="play-host-save" onClick={apply}>
        {t.listedSave}
      </Button>
    </div>
  );
}

export function SharedWorlds() {
  const worlds = useSharedWorlds();
  const joined = useRelayJoin();
  const join = useJoinShared();
  const leave = useLeaveShared();
  if (!worlds.data?.length && !joined) return null;
  return (
    <section className="friends-card" aria-labelledby="friends-shared-title" data-testid="shared-worlds">
      <h2 id="friends-shared-title" className="friends-card__title">{t.shared}</h2>
      {joined && (
        <div className="friends-play__body" data-testid="shared-joined">
          <div className="friends-play__state friends-play__state--connected">
            <Globe size={18} aria-hidden="true" />
            <span>{t.sharedJoined(joined.world.share_name || joined.world.server_name)}</span>
          </div>
          <div className="friends-play__address">
            <span className="friends-muted">{t.address}</span>
            <code data-testid="shared-address">{`127.0.0.1:${joined.localPort}`}</code>
          </div>
          <Button variant="ghost" icon={LogOut} busy={leave.isPending} data-testid="shared-leave" onClick={() => leave.mutate()}>
            {t.sharedLeave}
          </Button>
        </div>
      )}
      {worlds.data?.length === 0 ? (
        <p className="friends-muted">{t.sharedNone}</p>
      ) : (
        <ul className="friends-people">
          {(worlds.data ?? []).map((w) => (
            <li key={w.session_id ?? w.creator.user_id} className="friends-person" data-testid="shared-world" data-name={w.share_name || w.server_name}>
              <div className="friends-person__text">
                <div className="friends-row__name">{w.share_name || w.server_name}</div>
                <div className="friends-muted">{t.sharedBy(w.creator.login, w.version)}</div>
              </div>
              <Button
                icon={LogIn}
                busy={join.isPending && join.variables?.session_id === w.session_id}
                data-testid="shared-join"
                onClick={() => join.mutate(w, { onError: (e) => pushToast("error", errorText(e)) })}
              >
                {t.sharedJoin}
              </Button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

// Game servers of this machine opened to friends by address.
function ServerRooms() {
  const p2p = useP2PStatus(true);
  const open = useOpenServer();
  const close = useCloseServer();
  const [address, setAddress] = useState("127.0.0.1:25565");
  const rooms = Object.entries(p2p.data?.hosts ?? {});
  return (
    <div className="friends-play__options" data-testid="server-rooms">
      {rooms.map(([id, room]) => (
        <div key={id} className="friends-person" data-testid="server-room" data-room={room.roomId ?? ""}>
          <div className="friends-person__text">
            <div className="friends-row__name">{t.serverOpen}</div>
            <div className="friends-muted">{t.serverPeers(room.currentPeers ?? 0)}</div>
          </div>
          <Button variant="danger" icon={CircleStop} busy={close.isPending} data-testid="server-room-close" onClick={() => close.mutate(id)}>
            {t.serverClose}
          </Button>
        </div>
      ))}
      {rooms.length === 0 && (
        <form
          className="friends-play__option"
          onSubmit={(e) => {
            e.preventDefault();
            open.mutate(address.trim(), { onError: (err) => pushToast("error", errorText(err)) });
          }}
        >
          <label className="friends-muted" htmlFor="friends-server-address">
            {t.serverLabel}
          </label>
          <div className="friends-search__form">
            <input
              id="friends-server-address"
              className="friends-search__input"
              value={address}
              data-testid="server-address"
              onChange={(e) => setAddress(e.target.value)}
            />
            <Button type="submit" busy={open.isPending} disabled={!address.trim()} data-testid="server-open">
              {t.serverOpenButton}
            </Button>
          </div>
        </form>
      )}
    </div>
  );
}
