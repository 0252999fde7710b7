import { ArrowDown, ArrowUp, FolderOpen, ImageOff, X } from "lucide-react";
import { errorText } from "../../bridge/call";
import { Button, IconButton } from "../../ui/Button";
import { Spinner } from "../../ui/States";
import { ru } from "../../i18n/ru";
import { useLocalShots, useOpenShotsFolder } from "./api";
import type { LocalScreenshot } from "./types";

const t = ru.modpacks;

// The pack's own screenshots to go with its publication: picked from its
// "screenshots" folder, put in the order the catalog shows them.
export function ShotPicker({ packId, chosen, onChange, disabled }: { packId: string; chosen: string[]; onChange: (names: string[]) => void; disabled: boolean }) {
  const shots = useLocalShots(packId);
  const openFolder = useOpenShotsFolder();
  const byName = new Map((shots.data ?? []).map((s) => [s.name, s] as const));
  const toggle = (name: string) => onChange(chosen.includes(name) ? chosen.filter((n) => n !== name) : [...chosen, name]);
  const move = (i: number, d: number) => {
    const next = [...chosen];
    const [it] = next.splice(i, 1);
    next.splice(i + d, 0, it!);
    onChange(next);
  };
  return (
    <div className="mp-shots" data-testid="modpacks-shot-picker">
      <div className="mp-shots__head">
        <span className="mp-shots__title">{t.shotsTitle}</span>
        <span className="mp-muted">{t.shotsHint}</span>
        <Button variant="ghost" icon={FolderOpen} onClick={() => openFolder.mutate(packId)}>{t.shotsFolder}</Button>
      </div>
      {shots.isPending ? (
        <Spinner label={t.loading} />
      ) : shots.isError ? (
        <p className="mp-error" role="alert">{errorText(shots.error)}</p>
      ) : !shots.data?.length ? (
        <p className="mp-muted">{t.shotsNone}</p>
      ) : (
        <div className="mp-shots__grid" role="group" aria-label={t.shotsTitle}>
          {shots.data.map((s) => (
            <button key={s.name} type="button" className={`mp-shots__pick${chosen.includes(s.name) ? " mp-shots__pick--on" : ""}`}
              aria-pressed={chosen.includes(s.name)} disabled={disabled} onClick={() => toggle(s.name)}
              data-testid="modpacks-shot-pick" data-name={s.name} title={s.name}>
              <Thumb shot={s} />
              {chosen.includes(s.name) && <span className="mp-shots__n">{chosen.indexOf(s.name) + 1}</span>}
            </button>
          ))}
        </div>
      )}
      {chosen.length > 0 && (
        <ol className="mp-shots__chosen" aria-label={t.shotsOrder}>
          {chosen.map((name, i) => (
            <li key={name} className="mp-shots__item" data-testid="modpacks-shot-chosen" data-name={name}>
              {byName.get(name) && <Thumb shot={byName.get(name)!} />}
              <span className="mp-shots__name">{i + 1}. {name}</span>
              <IconButton icon={ArrowUp} label={t.shotsEarlier} disabled={disabled || i === 0} onClick={() => move(i, -1)} data-testid="modpacks-shot-earlier" />
              <IconButton icon={ArrowDown} label={t.shotsLater} disabled={disabled || i === chosen.length - 1} onClick={() => move(i, 1)} data-testid="modpacks-shot-later" />
              <IconButton icon={X} label={t.shotsRemove} disabled={disabled} onClick={() => toggle(name)} data-testid="modpacks-shot-remove" />
            </li>
          ))}
        </ol>
      )}
    </div>
  );
}

function Thumb({ shot }: { shot: LocalScreenshot }) {
  if (!shot.preview) return <span className="mp-shots__thumb mp-shots__thumb--none"><ImageOff size={18} aria-hidden="true" /></span>;
  return <img className="mp-shots__thumb" src={shot.preview} alt={shot.name} />;
}
