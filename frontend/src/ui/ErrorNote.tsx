import { useState } from "react";
import { errorDetails } from "../bridge/errorWords";
import { ru } from "../i18n/ru";
import "./ui.css";

// A failure's words with the back end's own text under them, folded into a
// details line (and the words' tooltip): the player reads what happened,
// and the text is there to copy into a report. Made of phrasing elements
// only, so that it may stand in a paragraph, a toast or a field's note.
export function ErrorNote({ message, details, testId }: { message: string; details?: string; testId?: string }) {
  const [open, setOpen] = useState(false);
  const raw = details ?? errorDetails(message);
  return (
    <span className="kx-error" data-testid={testId}>
      <span className="kx-error__words" title={raw}>
        {message}
      </span>
      {raw && raw !== message && (
        <span className="kx-error__details" data-open={open}>
          <button type="button" className="kx-error__toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
            {ru.failure.details}
          </button>
          <code hidden={!open}>{raw}</code>
        </span>
      )}
    </span>
  );
}
