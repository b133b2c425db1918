// The two dialogs of a briefing item: the reader of the stored message text, and "Why is
// this here?". Message text and model text are shown as text only; every link goes to the
// view's opener.
import { Modal } from "../app/components/Modal.jsx";
import { parseBlocksJson } from "./blocks.js";
import { BlocksView, SenderName, TextWithLinks, externalLinkProps, unflattenQuotedText } from "./render.jsx";
import { accountLabel, actionTypeLabel, categoryLabel, formatDeadline, importanceLabel, messageLink } from "./labels.js";

export const EVIDENCE_CAVEAT =
  "This reflects the last passing step in Tovrand's own rule trace for this message (or, when none passed, the trace's final step). It's usually the reason above, but it can occasionally point at an earlier check rather than the step that actually decided this outcome.";
export const NO_LINK_TEXT =
  "Tovrand couldn't build a link to open this message from here. Use the sender, subject, account, and date below to find it in your mail client.";

const trimmedOrNull = (v) => (typeof v === "string" && v.trim() !== "" ? v.trim() : null);
const orNull = (v) => (v === undefined || v === null || v === "" ? null : v);

export function itemExplanation(item, record) {
  const deterministicReason = trimmedOrNull(item?.evidence);
  return {
    deterministicReason,
    modelReason: trimmedOrNull(item?.actionEvidence),
    category: orNull(item?.category),
    actionType: orNull(item?.actionType),
    importance: orNull(item?.importance),
    confidence: record ? orNull(record.confidence) : null,
    matchedRuleId: record ? orNull(record.matchedRuleId) : null,
    deadline: formatDeadline(item?.deadline),
    source: {
      accountId: item?.accountId,
      messageId: item?.messageId,
      threadId: item?.threadId,
      from: item?.from,
      subject: item?.subject,
      ts: item?.ts,
      uid: record?.uid,
      uidValidity: record?.uidValidity,
    },
    evidenceCaveat: deterministicReason ? EVIDENCE_CAVEAT : null,
    sourceAvailabilityNote: NO_LINK_TEXT,
    detailIsPartial: !record,
  };
}

export function MessageTextPanel({ item, state, onOpenLink, onRetry }) {
  switch (state?.kind) {
    case "loading":
      return <p className="muted">Loading the message text{"\u2026"}</p>;
    case "error":
      return (
        <div role="alert">
          <p>Couldn't read the stored message text. Try again.</p>
          <button type="button" className="btn btn-secondary" onClick={onRetry}>
            Try again
          </button>
        </div>
      );
    case "missing":
      return <p className="muted">The text of this message is no longer stored on your machine, so there is nothing to show here.</p>;
    case "loaded": {
      const blocks = parseBlocksJson(state.blocks ?? null);
      return (
        <div>
          <div className="briefing-message-box">
            <div className="briefing-message-head">
              From <SenderName name={item.senderName} address={item.senderAddress} opener={onOpenLink} /> {"\u00B7"}{" "}
              {item.receivedLabel}
            </div>
            <div className="briefing-message-body private">
              {blocks ? (
                <BlocksView blocks={blocks} opener={onOpenLink} />
              ) : (
                <div className="briefing-message-text" style={{ whiteSpace: "pre-wrap" }}>
                  <TextWithLinks text={unflattenQuotedText(state.text ?? "")} opener={onOpenLink} />
                </div>
              )}
            </div>
          </div>
          <p className="muted small">
            The text Tovrand read when it summarized this message. Stored on your machine only, and only for this briefing.
            Links open in your browser and are shown exactly as the sender wrote them.
          </p>
        </div>
      );
    }
    default:
      return null;
  }
}

export function DetailField({ label, value }) {
  if (value === null || value === undefined || value === "") return null;
  return (
    <div className="detail-field">
      <dt>{label}</dt>
      <dd>{value}</dd>
    </div>
  );
}

export function BriefingItemDetail({ explanation, onClose, accountAliases, accountProviderInfo, onOpenExternal }) {
  const e = explanation;
  const s = e.source;
  const info = accountProviderInfo?.[s.accountId];
  const link = messageLink({ provider: info?.provider, accountEmail: info?.email, messageId: s.messageId });
  const hasImap = s.uid !== undefined && s.uid !== null || s.uidValidity !== undefined && s.uidValidity !== null;
  return (
    <Modal title="Why is this here?" onClose={onClose}>
      {e.detailIsPartial ? (
        <p className="notice">
          Some detail about this message is no longer available (its full record couldn't be found), so this explanation is
          based on what the briefing itself still carries.
        </p>
      ) : null}
      <h3>Why Tovrand did this</h3>
      {e.deterministicReason ? (
        <>
          <p className="private">{e.deterministicReason}</p>
          <p className="muted small">{e.evidenceCaveat}</p>
        </>
      ) : (
        <p>Tovrand didn't record a specific rule-trace reason for this message.</p>
      )}
      {e.modelReason ? (
        <>
          <h3>Why the model flagged it</h3>
          <p className="private">{e.modelReason}</p>
          <p className="muted small">
            A separate note from Tovrand's own AI extraction pass, answering a different question ("why does the model think you
            need to act") from the rule-based reason above, and never overwriting it.
          </p>
        </>
      ) : null}
      <dl className="detail-fields">
        <DetailField label="Category" value={e.category ? categoryLabel(e.category) : null} />
        <DetailField label="Confidence" value={typeof e.confidence === "number" ? `${Math.round(e.confidence)}%` : null} />
        <DetailField label="Matched rule" value={e.matchedRuleId} />
        <DetailField label="Action type" value={e.actionType ? actionTypeLabel(e.actionType) : null} />
        <DetailField label="Deadline" value={e.deadline} />
        <DetailField label="Importance" value={e.importance ? importanceLabel(e.importance) : null} />
      </dl>
      <h3>Source message</h3>
      <div className="briefing-source private">
        <div>From: {s.from}</div>
        <div>Subject: {s.subject}</div>
        <div>Account: {accountLabel(s.accountId, accountAliases)}</div>
        <div>Processed: {typeof s.ts === "number" ? new Date(s.ts).toLocaleString() : ""}</div>
        {hasImap ? (
          <div>
            IMAP UID {s.uid ?? "unknown"} (validity {s.uidValidity ?? "unknown"})
          </div>
        ) : null}
        {s.messageId ? <div>Message-ID: {s.messageId}</div> : null}
        {s.threadId ? <div>Thread: {s.threadId}</div> : null}
      </div>
      {link ? (
        <div>
          <a className="briefing-link" {...externalLinkProps(link.href, onOpenExternal)}>
            {link.label}
          </a>
          {link.note ? <p className="muted small">{link.note}</p> : null}
        </div>
      ) : (
        <p className="muted">{e.sourceAvailabilityNote}</p>
      )}
    </Modal>
  );
}
