import { afterEach, describe, expect, it, vi } from "vitest";
import { act, render } from "@testing-library/react";
import { installFakeNative } from "../test/fake-native.js";
import { useBriefingScheduler } from "./scheduler.js";

function Host({ onRan }) {
  useBriefingScheduler(undefined, onRan);
  return null;
}

afterEach(() => vi.useRealTimers());

describe("useBriefingScheduler", () => {
  it("ticks at mount and every minute, never two at once, and reports only ticks that generated", async () => {
    vi.useFakeTimers();
    let release;
    let lists = 0;
    installFakeNative({
      list_briefing_schedules: () => {
        lists += 1;
        if (lists === 2) return new Promise((resolve) => (release = resolve));
        return [];
      },
      latest_briefing_checkpoint_occurrence_key: () => null,
    });
    const onRan = vi.fn();
    const { unmount } = render(<Host onRan={onRan} />);
    await act(async () => {});
    expect(lists).toBe(1);
    await act(async () => vi.advanceTimersByTimeAsync(60_000));
    expect(lists).toBe(2);
    // The second tick still waits for its list: the next interval is skipped.
    await act(async () => vi.advanceTimersByTimeAsync(60_000));
    expect(lists).toBe(2);
    await act(async () => release([]));
    await act(async () => vi.advanceTimersByTimeAsync(60_000));
    expect(lists).toBe(3);
    expect(onRan).not.toHaveBeenCalled();
    unmount();
    await act(async () => vi.advanceTimersByTimeAsync(120_000));
    expect(lists).toBe(3);
  });
});
