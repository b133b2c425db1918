// Exports leave the page as the browser's download of a temporary object URL. The native
// shell saves it into the Downloads folder under a name that overwrites nothing and, once
// the file is written or the write failed, tells the page with this event:
// {url, fileName, error}: the file name really written, or the system's words.
import { listen } from "./native.js";

export const DOWNLOAD_EVENT = "webview:download";

export class DownloadError extends Error {}

// Resolves with the name of the file written (it may differ from `fileName` when a file of
// that name was there already); rejects with a DownloadError carrying the system's words.
export async function saveDownload(text, fileName, type, doc = globalThis.document) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  let settle;
  const ended = new Promise((resolve, reject) => {
    settle = { resolve, reject };
  });
  let unlisten = () => {};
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
    return await ended;
  } finally {
    unlisten();
    // The shell reads the object while it saves: it is released once the save has ended.
    URL.revokeObjectURL(url);
  }
}
