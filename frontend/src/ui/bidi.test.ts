import { describe, expect, it } from "vitest";
import { showBidiControls } from "./bidi";

describe("showBidiControls", () => {
  it.each([
    ["a right-to-left override in a file name", "file\u202Egpj.exe", "file⟨U+202E⟩gpj.exe"],
    ["isolates and marks", "a\u2066b\u2069c\u200Fd\u200Ee\u061C", "a⟨U+2066⟩b⟨U+2069⟩c⟨U+200F⟩d⟨U+200E⟩e⟨U+061C⟩"],
    ["embeddings and pops", "\u202A\u202B\u202C\u202D", "⟨U+202A⟩⟨U+202B⟩⟨U+202C⟩⟨U+202D⟩"],
    ["right-to-left letters themselves stay", "שלום.txt", "שלום.txt"],
    ["a plain name", "отчёт 2025.pdf", "отчёт 2025.pdf"],
  ])("%s", (_name, text, want) => {
    expect(showBidiControls(text)).toBe(want);
  });
});
