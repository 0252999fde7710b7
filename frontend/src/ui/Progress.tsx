import "./ui.css";

// A bar for work whose share is known (value 0..1), or moving while it is not.
export function Progress({ value, label, tone = "accent" }: { value: number | null; label: string; tone?: "accent" | "danger" }) {
  const known = value !== null && Number.isFinite(value);
  const pct = known ? Math.round(Math.max(0, Math.min(1, value)) * 100) : undefined;
  return (
    <div
      className={`kx-progress kx-progress--${tone}${known ? "" : " kx-progress--indeterminate"}`}
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={pct}
    >
      <div className="kx-progress__bar" style={known ? { width: `${pct}%` } : undefined} />
    </div>
  );
}
