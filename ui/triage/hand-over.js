// The end of a watcher's hand-over. A Gmail or Outlook watcher keeps handing a message to the
// page, run after run, until the page says it has recorded a decision for it: mail still
// waiting in the new-mail queue when the program quits comes again and is judged. The
// messages decided in one turn go in one call per account.
import { invoke } from "../app/native.js";

const has = (v) => v !== undefined && v !== null && v !== "";

export function createHandOver(send = (accountId, messageIds) => invoke("mark_messages_decided", { accountId, messageIds })) {
  let pending = new Map();
  let scheduled = false;
  const flush = () => {
    scheduled = false;
    const batch = pending;
    pending = new Map();
    for (const [accountId, ids] of batch) {
      Promise.resolve()
        .then(() => send(accountId, [...ids]))
        .catch((e) => console.warn(`mark_messages_decided failed for ${accountId} (these messages may be handed over again after a restart):`, e));
    }
  };
  return {
    // The page holds a decision for the message the watcher reported as `payload`. Only a
    // watcher that names mail by its provider's id (no uid) keeps a hand-over to end.
    decided(payload) {
      const p = payload ?? {};
      if (typeof p.accountId !== "string" || !has(p.messageId) || has(p.uid)) return;
      if (!pending.has(p.accountId)) pending.set(p.accountId, new Set());
      pending.get(p.accountId).add(String(p.messageId));
      if (scheduled) return;
      scheduled = true;
      queueMicrotask(flush);
    },
  };
}
