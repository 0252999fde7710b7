import { useEffect, useState } from "react";
import { RotateCcw, Shirt, Upload } from "lucide-react";
import type { UseMutationResult } from "@tanstack/react-query";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { Button } from "../../ui/Button";
import { pushToast } from "../../ui/toasts";
import type { Picture } from "./api";
import { FileDrop } from "./FileDrop";
import { blobToBase64, isSkinSize, loadImage } from "./pictures";
import { useImageData } from "./api";
import { Skin3D } from "./Skin3D";
import type { SkinModel } from "./types";

type Change<A> = UseMutationResult<unknown, Error, A>;

// One skin (the maker's or the official one): what is worn now, a new file
// with its arm model, the built-in skin, a change of model alone.
export function SkinEditor({
  prefix,
  currentUrl,
  currentModel,
  upload,
  preset,
  setModel,
}: {
  prefix: string;
  currentUrl?: string;
  currentModel: SkinModel;
  upload: Change<{ picture: Picture; model: string }>;
  preset: Change<string>;
  setModel: Change<string>;
}) {
  const [model, setModelChoice] = useState<SkinModel>(currentModel);
  const [file, setFile] = useState<{ file: File; url: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => setModelChoice(currentModel), [currentModel]);
  useEffect(() => () => {
    if (file) URL.revokeObjectURL(file.url);
  }, [file]);

  const choose = async (f: File) => {
    setError(null);
    const url = URL.createObjectURL(f);
    try {
      const img = await loadImage(url);
      if (f.type !== "image/png" || !isSkinSize(img.naturalWidth, img.naturalHeight)) throw new Error();
      setFile({ file: f, url });
    } catch {
      URL.revokeObjectURL(url);
      setError(ru.account.profile.skinBadSize);
    }
  };
  const run = async (fn: () => Promise<unknown>) => {
    setError(null);
    try {
      await fn();
      pushToast("success", ru.account.profile.skinUploaded);
      setFile(null);
    } catch (err) {
      setError(errorText(err));
    }
  };
  const busy = upload.isPending || preset.isPending || setModel.isPending;
  const current = useImageData(file ? undefined : currentUrl);
  const shown = file?.url ?? current.data;

  return (
    <div className="account-skin">
      <div className="account-skin__stage">
        {shown ? (
          <Skin3D src={shown} slim={model === "slim"} testId={`${prefix}-preview`} origin={file ? "" : (currentUrl ?? "")} />
        ) : currentUrl && current.isPending ? (
          <p className="account__muted">{ru.app.loading}</p>
        ) : current.isError ? (
          <p className="kx-field__error">{current.error.message}</p>
        ) : (
          <p className="account__muted" data-testid={`${prefix}-none`}>
            {ru.account.profile.skinNone}
          </p>
        )}
      </div>
      <div className="account-skin__controls">
        <fieldset className="account-skin__models">
          <legend>{ru.account.profile.skinModel}</legend>
          {(["classic", "slim"] as const).map((m) => (
            <label key={m} className="account-skin__model">
              <input type="radio" name={`${prefix}-model`} value={m} checked={model === m} onChange={() => setModelChoice(m)} data-testid={`${prefix}-model-${m}`} />
              {m === "slim" ? ru.account.profile.skinSlim : ru.account.profile.skinClassic}
            </label>
          ))}
        </fieldset>
        <FileDrop accept="image/png" label={ru.account.profile.skinDrop} button={ru.account.profile.skinPick} onFile={(f) => void choose(f)} testId={`${prefix}-drop`} />
        <div className="account__row">
          <Button
            variant="primary"
            icon={Upload}
            disabled={!file || busy}
            busy={upload.isPending}
            onClick={() => file && void run(async () => upload.mutateAsync({ picture: { data: await blobToBase64(file.file) }, model }))}
            data-testid={`${prefix}-send`}
          >
            {ru.account.profile.skinSend}
          </Button>
          <Button icon={Shirt} disabled={busy || model === currentModel || !currentUrl} busy={setModel.isPending} onClick={() => void run(() => setModel.mutateAsync(model))} data-testid={`${prefix}-apply-model`}>
            {ru.account.profile.skinApplyModel}
          </Button>
          <Button variant="ghost" icon={RotateCcw} disabled={busy} busy={preset.isPending} onClick={() => void run(() => preset.mutateAsync(model))} data-testid={`${prefix}-preset`}>
            {ru.account.profile.skinPreset}
          </Button>
        </div>
        {error && (
          <div className="kx-field__error" role="alert" data-testid={`${prefix}-error`}>
            {error}
          </div>
        )}
      </div>
    </div>
  );
}
