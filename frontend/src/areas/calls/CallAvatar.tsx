const hues = [152, 205, 265, 320, 20, 45];

// A participant's initial on a colour of their own; no picture is fetched,
// so a call window never waits on an image host.
export function CallAvatar({ name, id, size = 48 }: { name: string; id: number; size?: number }) {
  const hue = hues[Math.abs(id) % hues.length];
  const letter = name.trim().slice(0, 1).toLocaleUpperCase("ru") || "?";
  return (
    <span className="calls-avatar" style={{ width: size, height: size, background: `hsl(${hue} 45% 32%)`, fontSize: size * 0.42 }} aria-hidden="true">
      {letter}
    </span>
  );
}
