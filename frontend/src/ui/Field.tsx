import { useId, type ReactNode } from "react";
import { ErrorNote } from "./ErrorNote";
import "./ui.css";

// A labelled control with its hint and its error, which the control is
// described by (aria-describedby, aria-invalid).
export interface FieldProps {
  label: string;
  hint?: string;
  error?: string | null;
  testId?: string;
  children: (ids: { id: string; describedBy: string | undefined; invalid: boolean }) => ReactNode;
}

export function Field({ label, hint, error, testId, children }: FieldProps) {
  const id = useId();
  const hintId = `${id}-hint`;
  const errorId = `${id}-error`;
  const describedBy = [hint ? hintId : null, error ? errorId : null].filter(Boolean).join(" ") || undefined;
  return (
    <div className={`kx-field${error ? " kx-field--invalid" : ""}`} data-testid={testId}>
      <label className="kx-field__label" htmlFor={id}>
        {label}
      </label>
      <div className="kx-field__control">{children({ id, describedBy, invalid: Boolean(error) })}</div>
      {hint && !error && (
        <div className="kx-field__hint" id={hintId}>
          {hint}
        </div>
      )}
      {error && (
        <div className="kx-field__error" id={errorId} role="alert" data-testid={testId ? `${testId}-error` : undefined}>
          <ErrorNote message={error} />
        </div>
      )}
    </div>
  );
}

export function Switch({
  label,
  checked,
  onChange,
  testId,
  disabled,
}: {
  label: string;
  checked: boolean;
  onChange: (v: boolean) => void;
  testId?: string;
  disabled?: boolean;
}) {
  return (
    <label className="kx-switch" data-testid={testId}>
      <span className="kx-switch__label">{label}</span>
      <input
        type="checkbox"
        role="switch"
        checked={checked}
        disabled={disabled}
        onChange={(e) => onChange(e.currentTarget.checked)}
      />
      <span className="kx-switch__track" aria-hidden="true">
        <span className="kx-switch__thumb" />
      </span>
    </label>
  );
}
