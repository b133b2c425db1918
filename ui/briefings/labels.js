// Display labels of category ids, importances and action types, and the link that opens a
// briefing's source message in the user's mail client.
import { defaultRules } from "../app/neighbours.js";
import { formatDayLong, parseLocalDate } from "./wording.js";

const FIXED_LABELS = {
  personal: "Personal",
  transactional: "Transactional",
  unclassified: "Unclassified",
  unknown: "Unknown",
  blocked: "Blocked",
  summary: "Summary",
};

export function categoryLabels() {
  const labels = { ...FIXED_LABELS };
  for (const rule of defaultRules()) {
    if (typeof rule?.category === "string" && typeof rule.label === "string" && !Object.hasOwn(labels, rule.category)) {
      labels[rule.category] = rule.label;
    }
  }
  return labels;
}

export function categoryLabel(category) {
  if (typeof category !== "string" || category.trim() === "") return "Unclassified";
  const id = category.trim();
  const labels = categoryLabels();
  if (Object.hasOwn(labels, id)) return labels[id];
  return id
    .split(/[_\s]+/)
    .filter(Boolean)
    .map((w) => w[0].toUpperCase() + w.slice(1))
    .join(" ");
}

const IMPORTANCE_LABELS = { high: "High importance", normal: "Normal importance", low: "Low importance" };
export function importanceLabel(importance) {
  return IMPORTANCE_LABELS[importance] ?? IMPORTANCE_LABELS.normal;
}

const ACTION_TYPE_LABELS = {
  reply: "Reply", review: "Review", decide: "Decide", submit: "Submit", confirm: "Confirm", pay: "Pay", schedule: "Schedule",
};
export function actionTypeLabel(actionType) {
  return Object.hasOwn(ACTION_TYPE_LABELS, actionType) ? ACTION_TYPE_LABELS[actionType] : actionType;
}

export function formatDeadline(deadline) {
  if (deadline == null || deadline === "") return null;
  const t = parseLocalDate(deadline);
  return t == null ? deadline : formatDayLong(t);
}

export function accountLabel(accountId, aliases) {
  const alias = aliases?.[accountId];
  return typeof alias === "string" && alias.trim() !== "" ? alias : accountId;
}

export function angleBracketMessageId(id) {
  const t = String(id ?? "").trim();
  if (t.startsWith("<") && t.endsWith(">")) return t;
  let end = t.length;
  while (end > 0 && t[end - 1] === ">") end--;
  return `<${t.slice(0, end).replace(/^<+/, "")}>`;
}

// Where the shell says message links can go: the web clients' hosts and whether any
// application handles "message:" links on this machine. Without a handler the message
// link is not offered.
function launchValue(name) {
  const g = globalThis.__TOVRAND_LAUNCH__;
  return g !== null && typeof g === "object" ? g[name] : undefined;
}
// ReDoS-checked: a launch setting of the app, not outside text.
const base = (v, fallback) => (typeof v === "string" && v.trim() ? v.trim().replace(/\/+$/, "") : fallback);

export function messageLinkHosts() {
  return {
    gmailWebBase: base(launchValue("gmailWebBase"), "https://mail.google.com"),
    outlookWebBase: base(launchValue("outlookWebBase"), "https://outlook.office.com"),
    messageSchemeHandled: launchValue("messageSchemeHandled") === true,
  };
}

export function messageLink({ provider, accountEmail, messageId }, hosts = messageLinkHosts()) {
  if (typeof messageId !== "string" || messageId.trim() === "") return null;
  switch (provider) {
    case "gmail": {
      if (typeof accountEmail !== "string" || accountEmail.trim() === "") return null;
      return {
        href: `${hosts.gmailWebBase}/mail/u/?authuser=${encodeURIComponent(accountEmail)}#all/${encodeURIComponent(messageId)}`,
        label: "Open in Gmail",
      };
    }
    case "outlook":
      return { href: `${hosts.outlookWebBase}/mail/deeplink/read/${encodeURIComponent(messageId)}`, label: "Open in Outlook" };
    case "icloud":
      if (!hosts.messageSchemeHandled) return null;
      return {
        href: `message:${encodeURIComponent(angleBracketMessageId(messageId))}`,
        label: "Open in Apple Mail",
        note: "Opens the message in local Apple Mail, on this Mac.",
      };
    default:
      return null;
  }
}
