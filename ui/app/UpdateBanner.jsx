// The update offer above the current tab: install in place with download progress, or a
// link to the download page when the offer cannot be installed here.
import { useEffect, useState } from "react";
import { invoke, listen } from "./native.js";
import "./update-banner.css";

// Percent of a download, or -1 while the total is unknown.
export function progressState(payload) {
  const total = payload?.total;
  const downloaded = Number(payload?.downloaded) || 0;
  if (typeof total !== "number" || !(total > 0)) return -1;
  return Math.min(100, Math.floor((downloaded / total) * 100 + 0.5));
}

function UpgradeIcon() {
  return (
    <svg className="update-banner-icon" viewBox="0 0 20 20" width="16" height="16" aria-hidden="true">
      <circle cx="10" cy="10" r="9" fill="currentColor" />
      <path d="M10 14.5V6M6.5 9.5 10 6l3.5 3.5" fill="none" stroke="#fff" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

export function UpdateBanner({ update }) {
  // null idle, 0..100 percent, -1 busy without a total, "error" after a failed install
  const [state, setState] = useState(null);
  // What the native side said after our own install failed, for the offer it failed on:
  // null when the offer was withdrawn in the meantime.
  const [reread, setReread] = useState(null);
  const current = reread && reread.source === update ? reread.offer : update;
  const version = current?.version;
  const canInstall = current?.canInstall === true;

  useEffect(() => {
    if (!version || !canInstall) return undefined;
    let unlisten = null;
    let live = true;
    // Progress counts whoever started the install: the tray item moves the banner too.
    listen("update:progress", ({ payload }) => setState(progressState(payload)))
      .then((stop) => {
        if (live) unlisten = stop;
        else stop();
      })
      .catch((e) => console.error("Failed to listen for update progress:", e));
    return () => {
      live = false;
      if (unlisten) unlisten();
    };
  }, [version, canInstall]);

  if (!current) return null;

  const busy = typeof state === "number";
  const pct = busy && state >= 0 ? ` ${state}%` : "";
  const install = () => {
    setState(-1);
    const source = update;
    invoke("install_update").catch((e) => {
      console.error("Update install failed:", e);
      // The offer may have been withdrawn since it was shown: ask again before offering a retry.
      invoke("get_available_update")
        .then((offer) => {
          setReread({ source, offer: offer ? { version: offer.version, canInstall: offer.can_install } : null });
        })
        .catch((err) => console.error("Failed to read the available update:", err))
        .finally(() => setState("error"));
    });
  };
  const download = () => {
    invoke("open_update_download_page").catch((e) => console.error("Failed to open the download page:", e));
  };

  let detail;
  if (state === "error") detail = "Update failed. Try again, or download it from the website.";
  else if (busy) detail = `Downloading update\u2026${pct}`;
  else if (canInstall) detail = "Install the latest version and Tovrand will restart automatically.";
  else detail = "Download the latest version to get the newest features and fixes.";

  let button;
  if (!canInstall) {
    button = (
      <button type="button" className="update-banner-button" onClick={download}>
        Download update
      </button>
    );
  } else if (state === "error") {
    button = (
      <button type="button" className="update-banner-button" onClick={install}>
        Retry
      </button>
    );
  } else if (busy) {
    button = (
      <button type="button" className="update-banner-button" disabled>
        {`Installing\u2026${pct}`}
      </button>
    );
  } else {
    button = (
      <button type="button" className="update-banner-button" onClick={install}>
        Install &amp; Restart
      </button>
    );
  }

  return (
    <div className="update-banner" role="status" data-testid="update-banner">
      <div className="update-banner-main">
        <UpgradeIcon />
        <span className="update-banner-title">
          Tovrand <strong>v{version}</strong> is available
        </span>
        <span className="update-banner-detail">{detail}</span>
      </div>
      {button}
    </div>
  );
}
