// The one road by which the page asks the native side to act on one message. Views and the
// live pipeline differ only in the origin label they give and in how they treat a refusal.
import { invoke } from "../app/native.js";

export const QUARANTINE_FOLDER = "Tovrand Quarantine";

// Always the same eleven keys: the native side reads every one by name.
export function mailActionArgs(request) {
  const r = request ?? {};
  return {
    accountId: r.accountId,
    seq: r.seq,
    uid: r.uid,
    uidValidity: r.uidValidity,
    messageId: r.messageId,
    threadId: r.threadId,
    action: r.action,
    folder: r.folder,
    labelName: r.labelName,
    markAsRead: r.markAsRead,
    applyToThread: r.applyToThread ?? false,
  };
}

// Resolves with the native answer: null when done, or {markedAsRead: false, readFlagError}
// when the message was acted on but its read flag was refused; a refusal reaches the caller
// with the native text unchanged.
export async function dispatchMailAction(request) {
  return await invoke("apply_mail_action", mailActionArgs(request));
}

// getAccounts is read at every dispatch so the dispatcher never acts on a stale list; the
// origin names the calling view for diagnostics only and never reaches the native side.
export function createMailActionDispatcher(getAccounts, origin) {
  const dispatch = async (request) => {
    void getAccounts?.();
    return await dispatchMailAction(request);
  };
  dispatch.origin = origin;
  return dispatch;
}

// The request fields of one planned mail action ({type, folder?, label?}): a move carries
// its trimmed folder, quarantine the fixed folder, a label its trimmed name.
export function requestFieldsOf(planned) {
  const type = planned?.type;
  if (type === "move_to_folder") {
    const folder = String(planned.folder ?? "").trim();
    return { action: type, folder: folder || undefined };
  }
  if (type === "quarantine") return { action: type, folder: QUARANTINE_FOLDER };
  if (type === "label") {
    const label = String(planned.label ?? "").trim();
    return { action: type, labelName: label || undefined };
  }
  return { action: type };
}

export const sidebarKindOf = (action) => (action === "trash" ? "deleting" : "applying_rules");

// The dispatch of a view: while the call runs, the sidebar shows "deleting" for a trash and
// "applying_rules" for every other action.
export async function dispatchWithActivity(request, beginSidebarActivity) {
  const release = beginSidebarActivity?.(sidebarKindOf(request?.action));
  try {
    return await dispatchMailAction(request);
  } finally {
    release?.();
  }
}
