import { useState } from "react";
import { HardDrive } from "lucide-react";
import { ru } from "../../i18n/ru";
import { CacheSettings } from "./CacheSettings";
import "./local.css";

// The way into what the messenger keeps on this computer, under the list.
export function StorageButton() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" className="msgl-storage-open" onClick={() => setOpen(true)} data-testid="messenger-storage">
        <HardDrive size={16} aria-hidden="true" />
        {ru.messenger.local.open}
      </button>
      {open && <CacheSettings onClose={() => setOpen(false)} />}
    </>
  );
}
