import { ArrowUpCircle } from "lucide-react";
import { ru } from "../../i18n/ru";
import { Button } from "../../ui/Button";
import { Progress } from "../../ui/Progress";
import { useUpdateState } from "./api";
import { Actions, share } from "./UpdateActions";
import "./update.css";

const t = ru.update;

// The update's line over the page while one is on offer.
export function UpdateBanner({ onOpen }: { onOpen: () => void }) {
  const s = useUpdateState();
  if (!["available", "downloading", "downloaded", "installing"].includes(s.phase)) return null;
  const v = s.status?.latestVersion ?? "";
  return (
    <div className="update-banner" role="status" data-testid="update-banner" data-phase={s.phase}>
      <ArrowUpCircle size={18} aria-hidden="true" />
      <span className="update-banner__text">
        {s.phase === "downloaded" ? t.downloaded : t.banner(v)}
        {s.status?.mandatory && ` · ${t.mandatory}`}
      </span>
      {s.phase === "downloading" && (
        <div className="update-banner__progress">
          <Progress value={share(s)} label={t.downloading} />
        </div>
      )}
      <Actions s={s} />
      <Button variant="ghost" onClick={onOpen}>
        {t.open}
      </Button>
    </div>
  );
}

