import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeNative } from "../test/fake-native.js";
import { DOWNLOAD_CONFIRM_MS, DownloadError, saveDownload } from "./download.js";

afterEach(() => vi.useRealTimers());

describe("saveDownload", () => {
  it("when the shell never reports the save, it ends unconfirmed, never as saved, and lets go of the object", async () => {
    vi.useFakeTimers();
    const fake = installFakeNative({});
    URL.createObjectURL = vi.fn(() => "blob:quiet");
    URL.revokeObjectURL = vi.fn();
    const click = vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(() => {});
    const saving = saveDownload("{}", "tovrand-rules.json", "application/json");
    const outcome = saving.then(
      (name) => ({ name }),
      (e) => ({ e }),
    );
    await vi.advanceTimersByTimeAsync(DOWNLOAD_CONFIRM_MS - 1);
    expect(URL.revokeObjectURL).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    const { name, e } = await outcome;
    expect(name).toBeUndefined();
    expect(e).toBeInstanceOf(DownloadError);
    expect(e.unconfirmed).toBe(true);
    expect(e.message).toBe("Tovrand could not confirm the save. Look in your Downloads folder for the file.");
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:quiet");
    expect(fake.listening("webview:download")).toBe(false);
    click.mockRestore();
  });
});
