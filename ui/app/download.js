// Exports leave the page as the browser's download of a temporary object URL. The native
// shell saves it into the Downloads folder under a name that overwrites nothing and, once
// the file is written or the write failed, tells the page with this event:
// {url, fileName, error}: the file name really written, or the system's words.
import { listen } from "./native.js";

export const DOWNLOAD_EVENT = "webview:download";

// How long the page waits for the shell's word on a save. A save is a local file write that
// ends in well under a second; with no word by then the page cannot know how it ended.
export const DOWNLOAD_CONFIRM_MS = 120_000;

export class DownloadError extends Error {
  constructor(message, { unconfirmed = false } = {}) {
    super(message);
    // True when the shell never said how the save ended: the file may or may not be there.
    this.unconfirmed = unconfirmed;
  }
}

// Resolves with the name of the file written (it may differ from `fileName` when a file of
// that name was there already); rejects with a DownloadError carrying the system's words, or
// an unconfirmed one when the shell said nothing within DOWNLOAD_CONFIRM_MS.
export async function saveDownload(text, fileName, type, doc = globalThis.document) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  let settle;
  const ended = new Promise((resolve, reject) => {
    settle = { resolve, reject };
  });
  let unlisten = () => {};
  let timer;
  try {
    unlisten = await listen(DOWNLOAD_EVENT, ({ payload }) => {
      if (payload?.url !== url) return;
      if (typeof payload.fileName === "string" && payload.fileName !== "" && !payload.error) settle.resolve(payload.fileName);
      else settle.reject(new DownloadError(String(payload?.error || "the download did not finish")));
    });
    const a = doc.createElement("a");
    a.href = url;
    a.download = fileName;
    a.style.display = "none";
    doc.body.appendChild(a);
    a.click();
    a.remove();
    timer = setTimeout(
      () =>
        settle.reject(
          new DownloadError("Tovrand could not confirm the save. Look in your Downloads folder for the file.", { unconfirmed: true }),
        ),
      DOWNLOAD_CONFIRM_MS,
    );
    return await ended;
  } finally {
    clearTimeout(timer);
    unlisten();
    // The shell reads the object while it saves: it is released once the save has ended.
    URL.revokeObjectURL(url);
  }
}
