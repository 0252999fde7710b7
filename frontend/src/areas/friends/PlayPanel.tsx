// Playing together: the world this launcher shares with friends, or the
// friend's world it joins, with the route the game's connection takes.
import { CircleStop, Copy, Globe, LogOut, RotateCcw, UserMinus } from "lucide-react";
import { errorText } from "../../bridge/call";
import { formatBytes, formatNumber } from "../../i18n/format";
import { ru } from "../../i18n/ru";
import { Button, IconButton } from "../../ui/Button";
import { pushToast } from "../../ui/toasts";
import { useConnectFriend, useJoin, useKick, useLeave, useP2PStatus, useRelayStatus, useStopSharing, type Join } from "./api";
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
      {join ? <JoinView join={join} relay={status} /> : hosting ? <HostView status={status} /> : <p className="friends-muted">{t.idle}</p>}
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
            <dd>{access}</dd>
          </>
        )}
        <dt>{t.transport}</dt>
        <dd data-testid="play-host-transport">{status.transportLabel || t.rung.relay}</dd>
        <dt>{t.connectedLabel}</dt>
        <dd data-testid="play-host-connected">{formatNumber(status.connected)}</dd>
        <dt>{t.trafficLabel}</dt>
        <dd data-testid="play-host-traffic">{t.traffic(formatBytes(status.inboundBps), formatBytes(status.outboundBps))}</dd>
      </dl>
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
