import type { ButtonHTMLAttributes, ReactNode } from "react";
import type { LucideIcon } from "lucide-react";
import "./ui.css";

type Variant = "primary" | "secondary" | "ghost" | "danger";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: Variant;
  icon?: LucideIcon;
  busy?: boolean;
  children?: ReactNode;
}

export function Button({ variant = "secondary", icon: Icon, busy, children, className, disabled, ...rest }: ButtonProps) {
  return (
    <button
      type="button"
      {...rest}
      disabled={disabled || busy}
      aria-busy={busy || undefined}
      className={`kx-button kx-button--${variant}${className ? ` ${className}` : ""}`}
    >
      {Icon && <Icon size={16} aria-hidden="true" />}
      {children}
    </button>
  );
}

// A button with only an icon: its label is its accessible name and tooltip.
export function IconButton({ icon: Icon, label, className, ...rest }: Omit<ButtonProps, "icon" | "children"> & { icon: LucideIcon; label: string }) {
  return (
    <button type="button" {...rest} aria-label={label} title={label} className={`kx-icon-button${className ? ` ${className}` : ""}`}>
      <Icon size={16} aria-hidden="true" />
    </button>
  );
}
