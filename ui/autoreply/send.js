// Sending one automatic reply for the live pipeline: the page's own last checks and
// counters, then the native command, whose ledger has the final word. Every answer and
// every refusal becomes an outcome; the counters move only after a reply went out.
import { invoke } from "../app/native.js";
import { isPlainObject, readStoredText, writeStoredJson } from "../app/storage.js";
import { isAmbiguousFrom } from "../mail/addresses.js";
import {
  AUTO_REPLY_CAP_PREFIX,
  AUTO_REPLY_DEDUPE_PREFIX,
  DEFAULT_AUTO_REPLY_TEMPLATE,
  PAGE_AUTO_REPLY_DAILY_CAP,
  autoReplyAddress,
  isNonReplyableAddress,
} from "./vocabulary.js";

export const REPLIED_SENDERS_KEY = "tovrand:autoRepliedSenders";
export const DAILY_COUNT_KEY = "tovrand:autoReplyDailyCount";

export function readStoredJson(key, fallback) {
  try {
    const text = readStoredText(key);
    if (text == null || text === "") return fallback;
    return JSON.parse(text);
  } catch {
    return fallback;
  }
}

// Both counters are objects keyed by account; anything else reads as empty.
function readObject(key) {
  const v = readStoredJson(key, {});
  return isPlainObject(v) ? v : {};
}

export function utcDateKey() {
  return new Date().toISOString().slice(0, 10);
}

export function wasAutoRepliedSender(accountId, sender) {
  const perAccount = readObject(REPLIED_SENDERS_KEY)[accountId];
  return isPlainObject(perAccount) && !!perAccount[sender];
}

export function rememberAutoRepliedSender(accountId, sender) {
  const all = readObject(REPLIED_SENDERS_KEY);
  const perAccount = isPlainObject(all[accountId]) ? all[accountId] : {};
  perAccount[sender] = Date.now();
  all[accountId] = perAccount;
  writeStoredJson(REPLIED_SENDERS_KEY, all);
}

export function isPageAutoReplyCapReached(accountId) {
  const entry = readObject(DAILY_COUNT_KEY)[accountId];
  if (!isPlainObject(entry) || entry.date !== utcDateKey()) return false;
  return Number(entry.count) >= PAGE_AUTO_REPLY_DAILY_CAP;
}

export function countPageAutoReply(accountId) {
  const all = readObject(DAILY_COUNT_KEY);
  const today = utcDateKey();
  const entry = all[accountId];
  const count = isPlainObject(entry) && entry.date === today ? (Number(entry.count) || 0) + 1 : 1;
  all[accountId] = { date: today, count };
  writeStoredJson(DAILY_COUNT_KEY, all);
}

function errorText(e) {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

export async function sendAutoReply({ accountId, from, messageId, threadId, template }) {
  if (isAmbiguousFrom(from)) return { status: "skipped", reason: "ambiguous_from" };
  const sender = autoReplyAddress(from);
  if (!sender.includes("@")) return { status: "error", error: "Could not parse sender address" };
  if (isNonReplyableAddress(sender)) return { status: "skipped", reason: "non_replyable" };
  if (wasAutoRepliedSender(accountId, sender)) return { status: "skipped", reason: "dedupe" };
  if (isPageAutoReplyCapReached(accountId)) return { status: "skipped", reason: "cap" };
  const bodyText = typeof template === "string" && template.trim() ? template : DEFAULT_AUTO_REPLY_TEMPLATE;
  let result;
  try {
    result = await invoke("send_auto_reply", {
      accountId,
      originalMessageId: messageId,
      threadId,
      to: sender,
      bodyText,
    });
  } catch (e) {
    const text = errorText(e);
    if (text.startsWith(AUTO_REPLY_CAP_PREFIX)) return { status: "skipped", reason: "cap" };
    if (text.startsWith(AUTO_REPLY_DEDUPE_PREFIX)) return { status: "skipped", reason: "dedupe" };
    return { status: "error", error: text };
  }
  if (result?.success === true) {
    rememberAutoRepliedSender(accountId, sender);
    countPageAutoReply(accountId);
    return { status: "sent", providerMessageId: result.providerMessageId };
  }
  return { status: "error", error: result?.reason || "send_auto_reply returned failure" };
}
