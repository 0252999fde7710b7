// Since when the player has not been looking at the window (hidden in the
// tray, behind another one, without the focus). A message that reaches the
// page later than it was sent, through the catch-up after the socket came
// up, still earns its notification card when it was sent after that
// moment; what came before is history the player left on screen or never
// saw the window for.
let since: number | null = null;

function update(): void {
  if (document.visibilityState === "visible" && document.hasFocus()) since = null;
  else since ??= Date.now();
}

if (typeof document !== "undefined") {
  update();
  document.addEventListener("visibilitychange", update);
  window.addEventListener("focus", update);
  window.addEventListener("blur", update);
}

// sentAt is the server's stamp in Unix seconds: the moment counts from
// the start of its second, so a message of that same second is not lost.
export function sentWhileAway(sentAt: number): boolean {
  update();
  return since !== null && sentAt >= Math.floor(since / 1000);
}
