// Tells the shell when the session starts or ends, so it can show the
// sign-in page on a start without a session and after sign-out, and leave
// it once signed in. The status may blink (a read that raced the sign-out
// answers "signed in" once more): signedIn gets stillSignedIn, which a
// step it takes after a wait asks first, so a late step never undoes the
// sign-out that followed.
import { useEffect, useRef } from "react";
import { useAuthStatus } from "./api";

export function useSessionChanges(on: {
  signedOut: (atStart: boolean) => void;
  signedIn: (stillSignedIn: () => boolean) => void;
}) {
  const status = useAuthStatus();
  const last = useRef<boolean | null>(null);
  const cb = useRef(on);
  useEffect(() => {
    cb.current = on;
  });
  const authorized = status.data?.authorized;
  useEffect(() => {
    if (authorized === undefined) return;
    const before = last.current;
    last.current = authorized;
    if (before === authorized) return;
    if (!authorized) cb.current.signedOut(before === null);
    else if (before === false) cb.current.signedIn(() => last.current === true);
  }, [authorized]);
}
