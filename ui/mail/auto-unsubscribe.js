// The arguments of `auto_unsubscribe` for one message record, built here for every path that
// asks for an automatic unsubscribe: live mail, the going-live replay, the Inbox Cleaner and
// a retry from Activity. The record's one-click link travels on each of them; without it the
// native side can only fall back to the model's link choice and the headless browser.
import { messageRef, unsubscribeLinksOf } from "./message-ref.js";

// record: any record that names the message (messageRef) and carries from, subject, to, cc,
//   unsubscribeLinks and oneClickUnsubscribeUrl.
// options: markAsRead, modelConfig, applyToThread, onFailure ("leave" when unset),
//   postAction ("none" when unset), postActionFolder, and unsubscribeLinks to use in place of
//   the record's own.
export function autoUnsubscribeArgs(record, options = {}) {
  const r = record ?? {};
  const oneClick = typeof r.oneClickUnsubscribeUrl === "string" && r.oneClickUnsubscribeUrl.trim() !== "" ? r.oneClickUnsubscribeUrl : null;
  return {
    ...messageRef(r),
    from: r.from,
    subject: r.subject,
    to: r.to,
    cc: r.cc,
    unsubscribeLinks: Array.isArray(options.unsubscribeLinks) ? unsubscribeLinksOf(options) : unsubscribeLinksOf(r),
    ...(oneClick ? { oneClickUnsubscribeUrl: oneClick } : {}),
    markAsRead: !!options.markAsRead,
    modelConfig: options.modelConfig,
    applyToThread: !!options.applyToThread,
    onFailure: options.onFailure || "leave",
    postAction: options.postAction || "none",
    ...(options.postActionFolder ? { postActionFolder: options.postActionFolder } : {}),
  };
}
