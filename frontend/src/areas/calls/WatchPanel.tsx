import { useEffect, useState, type FormEvent } from "react";
import { ExternalLink, Pause, Play, RotateCcw, RotateCw, Search, Square, X } from "lucide-react";
import { errorText } from "../../bridge/call";
import { useEvent } from "../../bridge/events";
import { windowOps } from "../../bridge/window";
import { ru } from "../../i18n/ru";
import { Button, IconButton } from "../../ui/Button";
import { Spinner } from "../../ui/States";
import { calls } from "./api";
import { clock, positionAt, watchURL } from "./watch";
import type { Participant, WatchEvent, WatchItem, WatchState } from "./types";

// Asks for what the site offers next, and the wait between them.
const relatedTries = 4;
const relatedRetryMs = 3000;

const t = ru.calls;
const providers = ["youtube", "rutube"] as const;

// Finding a video and watching it with everyone in the call: the state
// (what, playing or not, where) lives on the server; every change is a
// post that comes back to every participant as "calls:watch".
// The shared video of a call: its last state from the server and when it
// arrived here (the clock runs from that moment, not from the sender's).
export interface SharedWatch {
  state: WatchState;
  at: number;
}

export function useSharedWatch(callID: string, active: boolean) {
  const [watch, setWatch] = useState<SharedWatch | null>(null);
  useEffect(() => {
    if (!active || !callID) return;
    calls.watchGet(callID).then(
      (r) => {
        const w = r.watch as WatchState | null | undefined;
        if (w && w.content_id) setWatch((cur) => cur ?? { state: w, at: Date.now() });
      },
      () => undefined,
    );
  }, [callID, active]);
  useEvent<WatchEvent>("calls:watch", (e) => {
    if (e.call_id && e.call_id !== callID) return;
    if (!e.watch || !e.watch.content_id) setWatch(null);
    else setWatch({ state: e.watch, at: Date.now() });
  });
  return watch;
}

export function WatchPanel({ callID, participants, watch, onClose }: { callID: string; participants: Participant[]; watch: SharedWatch | null; onClose: () => void }) {
  const [provider, setProvider] = useState<(typeof providers)[number]>("youtube");
  const [query, setQuery] = useState("");
  const [results, setResults] = useState<WatchItem[] | null>(null);
  const [searching, setSearching] = useState(false);
  const [error, setError] = useState("");

  // What the site offers next to the video being watched.
  const [related, setRelated] = useState<WatchItem[]>([]);
  const watchingKey = watch ? `${watch.state.provider}:${watch.state.content_id}` : "";
  useEffect(() => {
    setRelated([]);
    if (!watch) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    // A site that did not answer in time is asked again a few times: what
    // it offers next is worth waiting for, and no error of its own.
    const ask = (left: number) => {
      const again = () => {
        if (live && left > 0) timer = setTimeout(() => ask(left - 1), relatedRetryMs);
      };
      calls.watchRelated(watch.state.provider, watch.state.content_id).then((r) => {
        if (!live) return;
        if (r.status) setRelated(r.items.filter((it) => it.content_id !== watch.state.content_id).slice(0, 5));
        else again();
      }, again);
    };
    ask(relatedTries - 1);
    return () => {
      live = false;
      clearTimeout(timer);
    };
    // The video's identity decides, not each change of its state.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [watchingKey]);

  const search = async (ev?: FormEvent) => {
    ev?.preventDefault();
    setSearching(true);
    setError("");
    try {
      const r = await calls.watchSearch(provider, query, "");
      if (r.status) setResults(r.items);
      else {
        setResults(null);
        setError(r.message);
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSearching(false);
    }
  };

  const post = async (state: WatchState | Record<string, never>) => {
    setError("");
    try {
      const r = await calls.watchPost(callID, state);
      if (r.status === false) setError(String(r.message ?? ""));
    } catch (e) {
      setError(errorText(e));
    }
  };
  const pick = (it: WatchItem) =>
    void post({ provider: it.provider, content_id: it.content_id, title: it.title, thumb: it.thumb, duration: it.duration, playing: true, position: 0 });
  const control = (playing: boolean, position: number) => {
    if (!watch) return;
    const d = watch.state.duration ?? 0;
    void post({ ...watch.state, playing, position: Math.max(0, d ? Math.min(d, position) : position) });
  };

  const nameOf = (uid?: number) => participants.find((p) => p.user_id === uid)?.login ?? "";

  return (
    <section className="calls-panel calls-watch" data-testid="call-watch-panel" aria-label={t.watchTitle}>
      <header className="calls-panel__head">
        <h2>{t.watchTitle}</h2>
        <IconButton icon={X} label={t.closeWatch} onClick={onClose} />
      </header>

      {watch && <NowWatching w={watch} by={nameOf(watch.state.by_user_id)} onControl={control} onStop={() => void post({})} />}

      {related.length > 0 && (
        <>
          <h3 className="calls-watch__sub">{t.watchRelated}</h3>
          <ul className="calls-watch__results" data-testid="call-watch-related">
            {related.map((it) => (
              <li key={`${it.provider}:${it.content_id}`}>
                <VideoButton it={it} onPick={pick} />
              </li>
            ))}
          </ul>
        </>
      )}

      <form className="calls-watch__search" onSubmit={(e) => void search(e)} role="search">
        <div className="calls-tabs" role="tablist">
          {providers.map((p) => (
            <button key={p} type="button" role="tab" aria-selected={provider === p} className="calls-tab" data-testid={`call-watch-provider-${p}`} onClick={() => setProvider(p)}>
              {t.watchProvider[p]}
            </button>
          ))}
        </div>
        <div className="calls-watch__row">
          <input
            type="search"
            value={query}
            placeholder={t.watchSearch}
            aria-label={t.watchSearch}
            data-testid="call-watch-query"
            onChange={(e) => setQuery(e.target.value)}
          />
          <Button variant="primary" icon={Search} busy={searching} type="submit" data-testid="call-watch-go">{t.watchSearchGo}</Button>
        </div>
      </form>
      {error && <p className="calls-error" role="alert" data-testid="call-watch-error">{error}</p>}
      {searching && !results && <Spinner label={t.watchSearch} />}
      {results && results.length === 0 && <p className="calls-muted">{t.watchEmpty}</p>}
      {!results && !searching && !watch && <p className="calls-muted">{t.watchHint}</p>}
      {results && results.length > 0 && (
        <ul className="calls-watch__results" data-testid="call-watch-results" data-provider={provider}>
          {results.map((it) => (
            <li key={`${it.provider}:${it.content_id}`}>
              <VideoButton it={it} onPick={pick} testId="call-watch-result" />
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function VideoButton({ it, onPick, testId }: { it: WatchItem; onPick: (it: WatchItem) => void; testId?: string }) {
  return (
    <button type="button" className="calls-video" data-testid={testId} data-id={it.content_id} aria-label={t.watchPick(it.title)} onClick={() => onPick(it)}>
      <Thumb src={it.thumb} />
      <span className="calls-video__text">
        <span className="calls-video__title" data-testid={testId ? `${testId}-title` : undefined}>{it.title}</span>
        <span className="calls-video__meta">{[it.author, it.views, it.published].filter(Boolean).join(" · ")}</span>
      </span>
      <span className="calls-video__len" data-testid={testId ? `${testId}-duration` : undefined}>{it.live ? t.watchLive : it.duration ? clock(it.duration) : ""}</span>
    </button>
  );
}

// A preview is a background: a host that cannot be reached leaves the
// placeholder, not a broken picture.
function Thumb({ src }: { src?: string }) {
  return <span className="calls-video__thumb" style={src ? { backgroundImage: `url("${src.replace(/["\\]/g, "")}")` } : undefined} aria-hidden="true"><Play size={16} /></span>;
}

function NowWatching({ w, by, onControl, onStop }: { w: SharedWatch; by: string; onControl: (playing: boolean, pos: number) => void; onStop: () => void }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!w.state.playing) return;
    const id = window.setInterval(() => setNow(Date.now()), 500);
    return () => window.clearInterval(id);
  }, [w]);
  const pos = positionAt(w.state, w.at, Math.max(now, w.at));
  const d = w.state.duration ?? 0;
  return (
    <div className="calls-now" data-testid="call-watch-now" data-id={w.state.content_id} data-playing={w.state.playing} data-rev={w.state.rev ?? 0}>
      <Thumb src={w.state.thumb} />
      <div className="calls-now__body">
        <span className="calls-video__title" data-testid="call-watch-now-title">{w.state.title}</span>
        <span className="calls-video__meta">
          <span data-testid="call-watch-now-state">{w.state.playing ? t.watchPlaying : t.watchPaused}</span> · {clock(pos)}
          {d ? ` / ${clock(d)}` : ""}
          {by ? ` · ${t.watchBy(by)}` : ""}
        </span>
        <span className="calls-now__bar" aria-hidden="true"><span style={{ transform: `scaleX(${d ? Math.min(1, pos / d) : 0})` }} /></span>
        <div className="calls-now__controls">
          <IconButton icon={RotateCcw} label={t.watchBack} onClick={() => onControl(w.state.playing, pos - 10)} />
          {w.state.playing ? (
            <IconButton icon={Pause} label={t.watchPause} onClick={() => onControl(false, pos)} data-testid="call-watch-pause" />
          ) : (
            <IconButton icon={Play} label={t.watchPlay} onClick={() => onControl(true, pos)} data-testid="call-watch-play" />
          )}
          <IconButton icon={RotateCw} label={t.watchForward} onClick={() => onControl(w.state.playing, pos + 10)} />
          <IconButton icon={ExternalLink} label={t.watchOpen} onClick={() => void windowOps.openExternal(watchURL(w.state, pos))} />
          <IconButton icon={Square} label={t.watchStop} onClick={onStop} />
        </div>
      </div>
    </div>
  );
}
