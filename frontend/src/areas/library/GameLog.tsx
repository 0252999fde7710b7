import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { Copy, FolderOpen } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { Button } from "../../ui/Button";
import { pushToast } from "../../ui/toasts";
import { game } from "./api";
import { LogBar } from "./LogBar";
import { emptyLog, followLog, type FollowedLog } from "./model";

const t = ru.library.game;
const kPollMs = 1000;

// The running game's console as the back end captured it (secrets already
// masked), read on from where the last read ended while the game runs;
// searchable, copyable, the log folder one click away. It stays at the
// bottom while the player has not scrolled up.
export function GameLog({ live }: { live: boolean }) {
  const [log, setLog] = useState<FollowedLog>(emptyLog);
  const [failure, setFailure] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const box = useRef<HTMLPreElement>(null);
  const pinned = useRef(true);
  const next = useRef(0);

  useEffect(() => {
    let stopped = false;
    let timer = 0;
    const read = async () => {
      try {
        const chunk = await game.consoleLog(next.current);
        if (stopped) return;
        setFailure(null);
        setLog((prev) => {
          const out = followLog(prev, chunk);
          next.current = out.next;
          return out;
        });
      } catch (e) {
        if (!stopped) setFailure(errorText(e));
      }
      if (!stopped && live) timer = window.setTimeout(() => void read(), kPollMs);
    };
    void read();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, [live]);

  const q = query.trim().toLowerCase();
  const shown = useMemo(() => (q ? log.lines.filter((l) => l.toLowerCase().includes(q)) : log.lines), [log.lines, q]);
  useLayoutEffect(() => {
    const el = box.current;
    if (el && pinned.current) el.scrollTop = el.scrollHeight;
  }, [shown]);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(shown.join("\n"));
      pushToast("success", t.logCopied);
    } catch (e) {
      pushToast("error", errorText(e));
    }
  };
  return (
    <section className="library-gamelog" data-testid="game-log" aria-label={t.log} data-lines={log.lines.length}>
      <LogBar title={t.log} query={query} onQuery={setQuery} matches={shown.length} testId="game-log-search">
        <Button icon={Copy} variant="ghost" onClick={() => void copy()} data-testid="game-log-copy">
          {t.logCopy}
        </Button>
        <Button icon={FolderOpen} variant="ghost" onClick={() => game.openLogs().catch((e: unknown) => pushToast("error", errorText(e)))} data-testid="game-log-folder">
          {t.logFolder}
        </Button>
      </LogBar>
      {failure && !log.lines.length ? (
        <p className="library-muted" data-testid="game-log-error">
          {t.logUnavailable}: {failure}
        </p>
      ) : (
        <pre
          ref={box}
          className="library-crash__log library-gamelog__text"
          data-testid="game-log-text"
          tabIndex={0}
          onScroll={(e) => {
            const el = e.currentTarget;
            pinned.current = el.scrollHeight - el.scrollTop - el.clientHeight < 24;
          }}
        >
          {shown.length ? shown.join("\n") : t.logEmpty}
        </pre>
      )}
    </section>
  );
}
