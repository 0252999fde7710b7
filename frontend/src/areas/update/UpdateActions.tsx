import { Download, RotateCw } from "lucide-react";
import { ru } from "../../i18n/ru";
import { Button } from "../../ui/Button";
import { updateActions, type UpdateState } from "./api";

const t = ru.update;

export function share(s: UpdateState): number | null {
  const p = s.progress;
  if (!p || p.percent < 0) return null;
  return p.percent / 100;
}

export function Actions({ s }: { s: UpdateState }) {
  switch (s.phase) {
    case "available":
      return (
        <Button icon={Download} variant="primary" onClick={() => void updateActions.download()} data-testid="update-download">
          {t.download}
        </Button>
      );
    case "downloaded":
      return (
        <Button icon={RotateCw} variant="primary" onClick={() => void updateActions.install()} data-testid="update-install">
          {t.install}
        </Button>
      );
    default:
      return null;
  }
}

