// What the shell hands an area's page: here, below both, so that an area
// types its page without importing the shell.

// Something the shell asks an area to show: a deep link, the tray's
// "friends", a second start's "connect". The area clears it once shown.
export interface AreaIntent {
  kind: string;
  data?: unknown;
}

export interface AreaProps {
  intent: AreaIntent | null;
  onIntentHandled: () => void;
  navigate: (area: string, intent?: AreaIntent) => void;
}
