// The decision engine's input for one message record, built in this one place for every
// path that judges mail: new mail, the going-live replay, the inbox scans (Inbox Cleaner,
// onboarding review, Subscriptions) and the Dropzone. A member left out on one path (the
// inbound authentication verdict, say) would make that path decide differently from live
// triage, so every member the engine reads is filled here.
//
// message: a fetched `InboxMessage`, a new-mail payload, a scanned record or a parsed file:
//   from, sender, subject, to, cc, body, listId, inReplyTo, references, unsubscribeLinks,
//   autoSubmitted, bulk, inboundAuthenticated (the record's names; the engine's
//   inboundAutoSubmitted and inboundBulk are accepted too).
// context: account (the receiving account, or none), settings (the page's global settings,
//   or the live pipeline's inputs, which carry the same names), the sender lists, rules,
//   custom rules and the model configuration.
// options.autoReply: the account's automatic reply settings apply (new mail only).
import { autoUnsubscribeEnabledOf } from "../app/page-state.js";
import { unsubscribeLinksOf } from "../mail/message-ref.js";

// true or false as the receiving service vouched; anything else is no verdict.
const verdict = (v) => (v === true || v === false ? v : undefined);

export function decisionInputFor(message, context = {}, options = {}) {
  const m = message ?? {};
  const { account, settings = {} } = context;
  const links = unsubscribeLinksOf(m);
  const autoReply = options.autoReply === true && account?.autoReplyEnabled === true;
  return {
    from: m.from,
    sender: m.sender,
    subject: m.subject,
    to: m.to,
    cc: m.cc,
    body: typeof m.body === "string" ? m.body : "",
    listId: m.listId,
    inReplyTo: m.inReplyTo,
    references: m.references,
    unsubscribeLinks: links,
    inboundAutoSubmitted: !!(m.autoSubmitted ?? m.inboundAutoSubmitted),
    inboundBulk: !!(m.bulk ?? m.inboundBulk),
    inboundAuthenticated: verdict(m.inboundAuthenticated),
    accountEmail: account?.email ?? "",
    accountId: account?.id ?? m.accountId,
    accountAutoUnsubscribeEnabled: autoUnsubscribeEnabledOf(account, settings),
    allowlist: context.allowlist ?? [],
    blockedSenders: context.blockedSenders ?? [],
    syncedContacts: context.syncedContacts ?? [],
    unsubscribeProtection: context.unsubscribeProtection ?? [],
    rules: context.rules ?? [],
    customRules: context.customRules ?? [],
    modelConfig: context.modelConfig,
    markAsReadDefault: !!settings.markAsReadByDefault,
    markAsReadNoMatterWhat: !!settings.markAsReadNoMatterWhat,
    // A settings object stored without the switch reads it as on.
    spamhausEnabled: settings.spamhausEnabled !== false,
    postUnsubscribeAction: settings.postUnsubscribeAction ?? null,
    postUnsubscribeFolder: settings.postUnsubscribeFolder ?? null,
    autoReplyEnabled: autoReply,
    autoReplyCategories: autoReply && Array.isArray(account.autoReplyCategories) ? account.autoReplyCategories : ["cold_email"],
  };
}
