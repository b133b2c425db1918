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
