import { errorDetails } from "../bridge/errorWords";
import { ru } from "../i18n/ru";
import "./ui.css";

// A failure's words with the back end's own text under them, folded into a
// details line (and the words' tooltip): the player reads what happened,
// and the text is there to copy into a report.
export function ErrorNote({ message, details, testId }: { message: string; details?: string; testId?: string }) {
  const raw = details ?? errorDetails(message);
  return (
    <span className="kx-error" data-testid={testId}>
      <span className="kx-error__words" title={raw}>
        {message}
      </span>
      {raw && raw !== message && (
        <details className="kx-error__details">
          <summary>{ru.failure.details}</summary>
          <code>{raw}</code>
        </details>
      )}
    </span>
  );
}
