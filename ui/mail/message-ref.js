// The six members that name one message to the native mail commands, taken from any record
// that carries them (a new-mail event, a scan record, an activity item).
export function messageRef(m) {
  return {
    accountId: m?.accountId,
    seq: m?.seq,
    uid: m?.uid,
    uidValidity: m?.uidValidity,
    messageId: m?.messageId,
    threadId: m?.threadId,
  };
}

// The unsubscribe links a record carries, without empty entries: every path that judges mail
// or keeps it for a replay reads them through this one rule.
export function unsubscribeLinksOf(m) {
  return (Array.isArray(m?.unsubscribeLinks) ? m.unsubscribeLinks : []).filter((l) => typeof l === "string" && l.trim() !== "");
}

// What going live needs to judge a previewed message again (the item's `replay`), from a
// new-mail payload or a scanned record, and no more: the feed never keeps a message's body.
// The inbound flags ride along, so the replay decides as live triage would have.
export function replayFieldsOf(m, classification = null) {
  const links = unsubscribeLinksOf(m);
  return {
    sender: m?.sender,
    cc: m?.cc,
    listId: m?.listId,
    inReplyTo: m?.inReplyTo,
    references: m?.references,
    unsubscribeLinks: links,
    autoSubmitted: !!m?.autoSubmitted,
    bulk: !!m?.bulk,
    inboundAuthenticated: typeof m?.inboundAuthenticated === "boolean" ? m.inboundAuthenticated : null,
    ...(classification ? { classification } : {}),
  };
}
