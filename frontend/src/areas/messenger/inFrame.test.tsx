import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useInFrame } from "./inFrame";

// Frames come only when the test runs them.
let frames: Map<number, FrameRequestCallback>;
let nextFrame: number;

function runFrame() {
  const due = [...frames.values()];
  frames.clear();
  act(() => due.forEach((f) => f(performance.now())));
}

beforeEach(() => {
  frames = new Map();
  nextFrame = 1;
  vi.useFakeTimers();
  vi.spyOn(window, "requestAnimationFrame").mockImplementation((f) => {
    frames.set(nextFrame, f);
    return nextFrame++;
  });
  vi.spyOn(window, "cancelAnimationFrame").mockImplementation((id) => void frames.delete(id));
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("useInFrame", () => {
  it("shows a new value in the next frame, only the latest of those given before it", () => {
    const { result, rerender } = renderHook(({ v }) => useInFrame(v), { initialProps: { v: "a" } });
    expect(result.current).toBe("a");
    rerender({ v: "b" });
    rerender({ v: "c" });
    expect(result.current).toBe("a");
    expect(frames.size).toBe(1);
    runFrame();
    expect(result.current).toBe("c");
    expect(frames.size).toBe(0);
    // Nothing new: no frame is asked for.
    rerender({ v: "c" });
    expect(frames.size).toBe(0);
  });

  it("shows it anyway when no frame comes, and at once in a hidden window", () => {
    const { result, rerender } = renderHook(({ v }) => useInFrame(v), { initialProps: { v: 1 } });
    rerender({ v: 2 });
    act(() => vi.advanceTimersByTime(99));
    expect(result.current).toBe(1);
    act(() => vi.advanceTimersByTime(1));
    expect(result.current).toBe(2);
    // The frame asked for then draws nothing more.
    runFrame();
    expect(result.current).toBe(2);

    const hidden = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    rerender({ v: 3 });
    act(() => vi.advanceTimersByTime(0));
    expect(result.current).toBe(3);
    expect(frames.size).toBe(0);
    hidden.mockRestore();
  });
});
