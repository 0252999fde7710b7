// Text written by users carries direction controls that can turn what the
// player reads around: a file named "file\u202Egpj.exe" shows as
// "fileexe.jpg". In a name the controls are shown as what they are.
const CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

export function showBidiControls(text: string): string {
  return text.replace(CONTROLS, (c) => `⟨U+${c.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0")}⟩`);
}
