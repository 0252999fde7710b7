import { useState } from "react";
import { Eye, EyeOff } from "lucide-react";
import { ru } from "../../i18n/ru";
import { IconButton } from "../../ui/Button";

// A password box: never autofilled into anything but the browser's own
// password handling, never echoed anywhere but the box itself.
export function PasswordInput({
  id,
  value,
  onChange,
  describedBy,
  invalid,
  autoComplete,
  testId,
}: {
  id: string;
  value: string;
  onChange: (v: string) => void;
  describedBy?: string;
  invalid: boolean;
  autoComplete: "current-password" | "new-password";
  testId: string;
}) {
  const [shown, setShown] = useState(false);
  return (
    <div className="account__password">
      <input
        id={id}
        type={shown ? "text" : "password"}
        value={value}
        autoComplete={autoComplete}
        spellCheck={false}
        aria-describedby={describedBy}
        aria-invalid={invalid || undefined}
        onChange={(e) => onChange(e.currentTarget.value)}
        data-testid={testId}
      />
      <IconButton
        icon={shown ? EyeOff : Eye}
        label={shown ? ru.account.hidePassword : ru.account.showPassword}
        onClick={() => setShown((s) => !s)}
        tabIndex={-1}
      />
    </div>
  );
}
