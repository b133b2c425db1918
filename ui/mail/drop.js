// Message files dropped on the window. The web view gives pages no file paths, so the
// native shell takes the drop and tells the page with the event "webview:drag-drop"
// {paths: [string], position: {x, y}}. The first path is read with `read_file`; a drop
// without paths (a message dragged out of Apple Mail) asks `get_apple_mail_eml`.
import { useEffect, useRef, useState } from "react";
import { invoke, listen } from "../app/native.js";
import { errorText } from "../app/errors.js";
import { headerBlock, parseRawMessage } from "./parse.js";

export const DRAG_DROP_EVENT = "webview:drag-drop";
export const NO_SELECTION_TEXT = "No email is selected in Mail. Click an email in Mail.app first, then drag it here.";
export const UNREADABLE_TEXT = "Could not read the dropped email.";
export const NO_HEADERS_TEXT = "Could not read email headers. Make sure you're dropping a valid .eml file.";

function failureText(e) {
  const text = errorText(e);
  if (text === "NO_SELECTION") return NO_SELECTION_TEXT;
  return text === "" ? UNREADABLE_TEXT : text;
}

// {status: "ok", raw, record} or {status: "error", reason}.
export async function openDroppedMessage(payload) {
  const paths = Array.isArray(payload?.paths) ? payload.paths.filter((p) => typeof p === "string" && p !== "") : [];
  let raw;
  try {
    raw = paths.length > 0 ? await invoke("read_file", { path: paths[0] }) : await invoke("get_apple_mail_eml");
  } catch (e) {
    return { status: "error", reason: failureText(e) };
  }
  const text = typeof raw === "string" ? raw : "";
  const record = parseRawMessage(text);
  if (!record.from && !record.subject) return { status: "error", reason: NO_HEADERS_TEXT };
  return { status: "ok", raw: text, record };
}

// What the receiving account's provider reads from a dropped file's headers when it fetches
// the message ({inboundAuthenticated, autoSubmitted, bulk}), so the file is judged as live
// triage judged the account's own copy. {flags: {}, error} when the native side could not
// say: the file is then judged unverified, and the caller shows why.
// With the file's Message-ID the native side also looks the message up in the account and
// names it as the account's provider does (`found`: {accountId, messageId, uid?,
// uidValidity?}, null when the account has no such message; `lookupError` when it could not
// be asked): the file's own header never names the account's message.
export async function inboundVerdictOf(raw, account, messageId) {
  if (!account?.id) return { flags: {}, found: null };
  const args = { accountId: account.id, headers: headerBlock(raw) };
  const id = typeof messageId === "string" ? messageId.trim() : "";
  if (id !== "") args.messageId = id;
  try {
    const v = await invoke("inbound_verdict", args);
    return {
      flags: {
        inboundAuthenticated: typeof v?.inboundAuthenticated === "boolean" ? v.inboundAuthenticated : null,
        autoSubmitted: v?.autoSubmitted === true,
        bulk: v?.bulk === true,
      },
      found: v?.message && typeof v.message === "object" && v.message.accountId === account.id ? v.message : null,
      lookupError: id === "" ? undefined : typeof v?.lookupError === "string" ? v.lookupError : undefined,
    };
  } catch (e) {
    const text = errorText(e) || "the check was refused";
    return { flags: {}, found: null, error: text, lookupError: id === "" ? undefined : text };
  }
}

// The latest drop while mounted: {status: "idle" | "opening" | "ok" | "error", …}. A drop
// that finishes after a newer one started is dropped.
export function useDroppedMessage() {
  const [state, setState] = useState({ status: "idle" });
  const latest = useRef(0);
  useEffect(() => {
    let alive = true;
    let unlisten = null;
    Promise.resolve(
      listen(DRAG_DROP_EVENT, ({ payload }) => {
        const n = ++latest.current;
        setState({ status: "opening" });
        openDroppedMessage(payload).then((result) => {
          if (alive && n === latest.current) setState(result);
        });
      }),
    )
      .then((u) => {
        if (alive) unlisten = u;
        else u?.();
      })
      .catch((e) => console.error(`Failed to listen for ${DRAG_DROP_EVENT}:`, e));
    return () => {
      alive = false;
      unlisten?.();
    };
  }, []);
  return state;
}
