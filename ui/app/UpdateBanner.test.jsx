import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { UpdateBanner, progressState } from "./UpdateBanner.jsx";
import { installFakeNative } from "../test/fake-native.js";

const settle = () =>
  act(async () => {
    for (let i = 0; i < 6; i++) await Promise.resolve();
  });

const OFFER = { version: "1.0.8", canInstall: true };
const button = () => screen.getByRole("button");
const detail = () => document.querySelector(".update-banner-detail").textContent;

async function mount(update, handlers = {}) {
  const fake = installFakeNative(handlers);
  const utils = render(<UpdateBanner update={update} />);
  await settle();
  return { fake, ...utils };
}

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("UpdateBanner", () => {
  it("renders nothing without an offer", async () => {
    const { container, fake } = await mount(null);
    expect(container.innerHTML).toBe("");
    expect(fake.listening("update:progress")).toBe(false);
  });

  it("offers the install and shows the version after a v", async () => {
    await mount(OFFER);
    expect(screen.getByTestId("update-banner").textContent).toContain("Tovrand v1.0.8 is available");
    expect(document.querySelector("strong").textContent).toBe("v1.0.8");
    expect(detail()).toBe("Install the latest version and Tovrand will restart automatically.");
    expect(button().textContent).toBe("Install & Restart");
    expect(button().disabled).toBe(false);
  });

  it.each([
    [{ downloaded: 1, total: 200 }, 1],
    [{ downloaded: 300, total: 200 }, 100],
    [{ downloaded: 50, total: 200 }, 25],
    [{ downloaded: 5, total: null }, -1],
    [{ downloaded: 5, total: 0 }, -1],
  ])("progress %j gives %s", (payload, want) => {
    expect(progressState(payload)).toBe(want);
  });

  it("shows progress from any install, with or without a total", async () => {
    const { fake } = await mount(OFFER);
    await act(async () => fake.emit("update:progress", { downloaded: 1, total: 200 }));
    expect(detail()).toBe("Downloading update\u2026 1%");
    expect(button().textContent).toBe("Installing\u2026 1%");
    expect(button().disabled).toBe(true);
    await act(async () => fake.emit("update:progress", { downloaded: 500, total: 200 }));
    expect(button().textContent).toBe("Installing\u2026 100%");
    await act(async () => fake.emit("update:progress", { downloaded: 600, total: null }));
    expect(detail()).toBe("Downloading update\u2026");
    expect(button().textContent).toBe("Installing\u2026");
  });

  it("a failed install asks for the offer again and offers Retry for it", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    let installs = 0;
    const { fake } = await mount(OFFER, {
      install_update: () => {
        installs += 1;
        throw "no_update_available";
      },
      get_available_update: () => ({ version: "1.0.9", can_install: true }),
    });
    fireEvent.click(button());
    expect(button().textContent).toBe("Installing\u2026");
    await settle();
    expect(fake.count("get_available_update")).toBe(1);
    expect(detail()).toBe("Update failed. Try again, or download it from the website.");
    expect(button().textContent).toBe("Retry");
    expect(document.querySelector("strong").textContent).toBe("v1.0.9");
    fireEvent.click(button());
    expect(button().textContent).toBe("Installing\u2026");
    expect(button().disabled).toBe(true);
    await settle();
    expect(installs).toBe(2);
    expect(button().textContent).toBe("Retry");
  });

  it("hides itself when the failed install's offer was withdrawn", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { container } = await mount(OFFER, {
      install_update: () => {
        throw "no_update_available";
      },
      get_available_update: () => null,
    });
    fireEvent.click(button());
    await settle();
    expect(container.innerHTML).toBe("");
  });

  it("a new offer replaces the version and subscribes again", async () => {
    const { fake, rerender } = await mount(OFFER);
    const before = fake.count("listen:update:progress");
    rerender(<UpdateBanner update={{ version: "1.0.9", canInstall: true }} />);
    await settle();
    expect(document.querySelector("strong").textContent).toBe("v1.0.9");
    expect(fake.count("listen:update:progress")).toBe(before + 1);
    expect(fake.listening("update:progress")).toBe(true);
  });

  it("without in-place install it links to the download page and ignores progress", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { fake } = await mount(
      { version: "1.0.8", canInstall: false },
      {
        open_update_download_page: () => {
          throw "no browser";
        },
      },
    );
    expect(fake.listening("update:progress")).toBe(false);
    expect(detail()).toBe("Download the latest version to get the newest features and fixes.");
    expect(button().textContent).toBe("Download update");
    fireEvent.click(button());
    await settle();
    expect(fake.count("open_update_download_page")).toBe(1);
    expect(errors).toHaveBeenCalled();
    expect(button().textContent).toBe("Download update");
  });
});
