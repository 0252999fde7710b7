import { useState } from "react";

// The account's picture, or its first letter while there is none or it
// does not load (a missing picture is not the page's fault).
export function Avatar({ src, name, size = 28, testId }: { src?: string; name: string; size?: number; testId?: string }) {
  const [failed, setFailed] = useState<string | null>(null);
  const usable = src && failed !== src;
  return (
    <span className="account-avatar" style={{ width: size, height: size, fontSize: size * 0.45 }} data-testid={testId}>
      {usable ? (
        <img src={src} alt="" width={size} height={size} onError={() => setFailed(src)} />
      ) : (
        <span aria-hidden="true">{(name.trim()[0] ?? "?").toUpperCase()}</span>
      )}
    </span>
  );
}
