// Carries out the planned actions of one live message in order: mail actions through the
// page's one dispatcher, the unsubscribe through the native command. A cooldown allows one
// automatic unsubscribe per sender domain per hour and 20 per hour in all, so a burst of
// list mail never becomes a burst of unsubscribe runs.
import { invoke } from "../app/native.js";
import { serviceFor } from "../app/plugins.js";
import { messageRef } from "../mail/message-ref.js";
import { autoUnsubscribeArgs } from "../mail/auto-unsubscribe.js";
import { addressOf } from "../mail/protection.js";
import { registrableDomain } from "./registrable-domain.js";
import { trimEndWhere } from "../mail/header-address.js";
import { errorText, goneOf } from "../app/errors.js";

export const COOLDOWN_KEY = "tovrand:autoUnsubscribeCooldown";
export const COOLDOWN_WINDOW_MS = 3_600_000;
export const GLOBAL_CAP = 20;
const MAIL_ACTIONS = new Set(["trash", "archive", "quarantine", "move_to_folder", "label"]);

// ---- cooldown store -----------------------------------------------------------------------

// The last state stays in memory, and once local storage fails (full, refused) the cooldown
// goes on from memory alone for the rest of the page's life.
let memoryState = null;
let storageUsable = true;

const emptyState = () => ({ domains: {}, attempts: [] });
const memoryOrEmpty = () => memoryState ?? emptyState();

function readState() {
  if (!storageUsable) return memoryOrEmpty();
  try {
    const text = globalThis.localStorage.getItem(COOLDOWN_KEY);
    if (text === null) return memoryOrEmpty();
    const parsed = JSON.parse(text);
    const domains = parsed?.domains && typeof parsed.domains === "object" && !Array.isArray(parsed.domains) ? parsed.domains : {};
    const attempts = Array.isArray(parsed?.attempts) ? parsed.attempts.filter((t) => typeof t === "number") : [];
    return { domains, attempts };
  } catch {
    storageUsable = false;
    return memoryOrEmpty();
  }
}

function writeState(state) {
  memoryState = state;
  if (!storageUsable) return;
  try {
    globalThis.localStorage.setItem(COOLDOWN_KEY, JSON.stringify(state));
  } catch {
    storageUsable = false;
  }
}

// Tests only: a fresh page.
export function resetCooldownMemory() {
  memoryState = null;
  storageUsable = true;
}

// {key, shown}: the registrable domain of the sender (a single label stands alone), else the
// raw From text.
export function cooldownSenderKey(from) {
  const address = addressOf(from);
  const domain = address ? trimEndWhere(address.slice(address.lastIndexOf("@") + 1), (ch) => ch === ".") : "";
  const labels = domain.split(".").filter((l) => l !== "");
  if (labels.length === 0) return { key: `raw:${String(from ?? "").trim().toLowerCase()}`, shown: "This sender" };
  const key = labels.length === 1 ? labels[0] : registrableDomain(labels.join("."));
  return { key, shown: `Domain "${key}"` };
}

const fresh = (t, now) => typeof t === "number" && Number.isFinite(t) && t <= now && now - t < COOLDOWN_WINDOW_MS;

// Reads, decides and writes with no await in between, so two unsubscribes for one domain
// that arrive together never both pass.
export function checkAutoUnsubscribeCooldown(from, now = Date.now()) {
  try {
    const { key, shown } = cooldownSenderKey(from);
    const state = readState();
    const domains = {};
    for (const [k, t] of Object.entries(state.domains)) if (fresh(t, now)) domains[k] = t;
    const attempts = state.attempts.filter((t) => fresh(t, now));
    const pruned = { domains, attempts };
    if (Object.hasOwn(domains, key)) {
      writeState(pruned);
      const minutes = Math.round((now - domains[key]) / 60_000);
      return {
        allowed: false,
        reason: "domain_cooldown",
        detail: `${shown} already had an automatic unsubscribe attempt ${minutes} minute${minutes === 1 ? "" : "s"} ago, skipping until the 1-hour cooldown elapses.`,
      };
    }
    if (attempts.length >= GLOBAL_CAP) {
      writeState(pruned);
      return {
        allowed: false,
        reason: "global_cap",
        detail: `Reached the global automatic-unsubscribe cap of ${GLOBAL_CAP} attempts/hour, skipping ${shown.toLowerCase()} until older attempts age out.`,
      };
    }
    writeState({ domains: { ...domains, [key]: now }, attempts: [...attempts, now] });
    return { allowed: true };
  } catch {
    return {
      allowed: false,
      reason: "storage",
      detail: "Could not evaluate the unsubscribe cooldown store, refusing the automatic attempt as a precaution.",
    };
  }
}

// ---- executor -----------------------------------------------------------------------------

function mailActionFields(planned) {
  const fields = serviceFor("mailbox")?.requestFieldsOf;
  if (typeof fields === "function") return fields(planned);
  const out = { action: planned.type };
  if (planned.type === "move_to_folder") out.folder = planned.folder;
  if (planned.type === "label") out.labelName = planned.label;
  return out;
}


async function runUnsubscribe(action, ctx) {
  const gate = checkAutoUnsubscribeCooldown(ctx.from);
  if (!gate.allowed) return { action, status: "skipped", reason: gate.detail };
  // The native command applies the post action itself, after a successful unsubscribe.
  const post = action.postAction;
  const postFolder = post ? (post.folder ?? post.label) : undefined;
  let r;
  try {
    r = await invoke(
      "auto_unsubscribe",
      autoUnsubscribeArgs(ctx, {
        markAsRead: ctx.markAsReadDefault || ctx.markAsReadNoMatterWhat,
        modelConfig: ctx.modelConfig,
        applyToThread: ctx.applyToThread,
        onFailure: ctx.unsubscribeFailureAction,
        postAction: post?.type,
        postActionFolder: postFolder,
      }),
    );
  } catch (e) {
    return { action, status: "error", error: errorText(e) };
  }
  if (!r?.success) return { action, status: "error", error: r?.reason || "Unsubscribe returned failure." };
  if (r.finalAction === "trashed" || r.finalAction === "left") {
    return { action, status: "success", unsubscribeUrl: r.selectedUrl, finalAction: r.finalAction, reason: r.reason };
  }
  const result = { action, status: "success", unsubscribeUrl: r.selectedUrl };
  if (post) {
    if (r.postActionError) {
      result.postActionStatus = "error";
      result.postActionError = r.postActionError;
    } else {
      result.postActionStatus = "success";
    }
  }
  return result;
}

// One result per planned action, in order; a failed action is a result, never a throw, and
// later actions still run.
export async function executePlannedActions(actions, context) {
  const list = Array.isArray(actions) ? actions : [];
  const ctx = context ?? {};
  const markPlanned = list.some((a) => a?.type === "mark_as_read");
  let markDone = false;
  // The server took the mail action but refused the read flag that rode with it.
  let markRefused = null;
  const results = [];
  for (const action of list) {
    const type = action?.type;
    if (type === "unsubscribe") {
      results.push(await runUnsubscribe(action, ctx));
    } else if (type === "mark_as_read") {
      if (markDone) {
        results.push({ action, status: "success" });
        continue;
      }
      if (markRefused !== null) {
        results.push({ action, status: "error", error: markRefused });
        continue;
      }
      try {
        // "label" without a label name only marks the message read.
        await ctx.dispatchMailAction({ ...messageRef(ctx), action: "label", markAsRead: true, applyToThread: !!ctx.applyToThread });
        markDone = true;
        results.push({ action, status: "success" });
      } catch (e) {
        results.push({ action, status: "error", error: errorText(e), ...goneOf(e) });
      }
    } else if (MAIL_ACTIONS.has(type)) {
      try {
        const answer = await ctx.dispatchMailAction({ ...messageRef(ctx), ...mailActionFields(action), markAsRead: markPlanned, applyToThread: !!ctx.applyToThread });
        if (markPlanned && answer?.markedAsRead === false) markRefused = `Not marked as read: ${answer.readFlagError || "the server refused the read flag"}`;
        else if (markPlanned) markDone = true;
        results.push({ action, status: "success" });
      } catch (e) {
        results.push({ action, status: "error", error: errorText(e), ...goneOf(e) });
      }
    } else {
      results.push({ action, status: "skipped", reason: `Unknown planned action ${JSON.stringify(type ?? null)}` });
    }
  }
  return results;
}
