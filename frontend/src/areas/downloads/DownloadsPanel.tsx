import { memo } from "react";
import { Ban, Download, X } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { formatBytes, formatPercent } from "../../i18n/format";
import { Button, IconButton } from "../../ui/Button";
import { Progress } from "../../ui/Progress";
import { EmptyState } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import { VirtualList } from "../../ui/VirtualList";
import { useCancelAll, useDownloadQueue } from "./api";
import { failureText, isRunning, overallShare, taskTitle } from "./model";
import type { TaskSnapshot } from "./types";
import "./downloads.css";

const t = ru.downloads;
const ROW_HEIGHT = 52;

function stateText(status: string): string {
  return (t.states as Record<string, string>)[status] ?? t.states.unknown;
}

const Row = memo(function Row({ task }: { task: TaskSnapshot }) {
  // Before its first byte a task knows its size only from the queue.
  const total = task.BytesTotal > 0 ? task.BytesTotal : task.Task.Size;
  const share = total > 0 ? task.BytesDone / total : null;
  const failed = task.Status === "failed";
  return (
    <div className={`dl-row dl-row--${task.Status}`} data-testid="download-row" data-status={task.Status}>
      <div className="dl-row__main">
        <div className="dl-row__title" title={task.Task.Path}>
          {taskTitle(task)}
        </div>
        {failed && task.Error ? (
          <div className="dl-row__error" data-testid="download-error" title={task.Error}>
            {failureText(task.Error)}
          </div>
        ) : (
          <Progress value={task.Status === "done" ? 1 : share} label={taskTitle(task)} tone={failed ? "danger" : "accent"} />
        )}
      </div>
      <div className="dl-row__state">{stateText(task.Status)}</div>
      <div className="dl-row__bytes">
        {formatBytes(task.BytesDone)}
        {total > 0 && ` / ${formatBytes(total)}`}
      </div>
      <div className="dl-row__speed">{task.Status === "downloading" && task.SpeedBps > 0 ? t.speed(formatBytes(task.SpeedBps)) : ""}</div>
    </div>
  );
});

const keyOf = (task: TaskSnapshot) => task.Task.Path;
const rowOf = (task: TaskSnapshot) => <Row task={task} />;

// The list renders again only when its tasks do, not with each new line of
// totals above it. The list's rendering is synchronous with each scroll
// event, so a few rows beyond the edges are enough.
const TaskList = memo(function TaskList({ tasks }: { tasks: TaskSnapshot[] }) {
  return <VirtualList items={tasks} rowHeight={ROW_HEIGHT} getKey={keyOf} renderRow={rowOf} label={t.title} testId="downloads-list" flow overscan={2} />;
});

export default function DownloadsPanel({ onClose }: { onClose: () => void }) {
  const queue = useDownloadQueue();
  const cancel = useCancelAll();
  const s = queue.stats;
  const share = overallShare(s);
  return (
    <section className="dl-panel" aria-label={t.title} data-testid="downloads-panel">
      <header className="dl-panel__head">
        <h2>{t.title}</h2>
        <div className="dl-panel__totals" data-testid="downloads-totals" aria-live="polite">
          {t.totals(s.ActiveDownloads, s.Queued, s.Completed, s.Failed)}
          {s.BytesKnown > 0 && ` · ${formatBytes(s.BytesDone)} / ${formatBytes(s.BytesKnown)}`}
          {s.SpeedBytesPerS > 0 && ` · ${t.speed(formatBytes(s.SpeedBytesPerS))}`}
        </div>
        <div className="dl-panel__overall">
          {isRunning(s) && <Progress value={share} label={share === null ? t.title : formatPercent(share)} />}
        </div>
        <Button
          icon={Ban}
          variant="danger"
          disabled={!isRunning(s) || !queue.tasks.some((task) => task.Status === "queued" || task.Status === "downloading")}
          busy={cancel.isPending}
          data-testid="downloads-cancel-all"
          onClick={() =>
            cancel.mutate(undefined, {
              onSuccess: () => pushToast("info", t.cancelled),
              onError: (e) => pushToast("error", errorText(e)),
            })
          }
        >
          {t.cancelAll}
        </Button>
        <IconButton icon={X} label={t.hide} onClick={onClose} data-testid="downloads-close" />
      </header>
      {queue.tasks.length === 0 ? (
        <EmptyState icon={Download} title={t.empty} />
      ) : (
        <TaskList tasks={queue.tasks} />
      )}
    </section>
  );
}
