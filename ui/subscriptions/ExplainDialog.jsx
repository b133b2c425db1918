// Why a sender was flagged as a subscription.
import { Modal } from "../app/components/Modal.jsx";
import { deliveryKindOf } from "./subscription-run.js";

const KIND_TEXT = {
  list: "This is a mailing list. The List-Id header identifies it as list mail.",
  group: "This is shared-recipient or group mail. It is not treated as a List-Id-backed mailing list.",
};

export function ExplainDialog({ candidate, days, onClose }) {
  const c = candidate;
  const links = new Set((c.unsubscribeLinks ?? []).filter(Boolean)).size;
  const title = c.name || c.email;
  return (
    <Modal title={<span className="private">{title}</span>} subtitle={c.name ? <span className="private">{c.email}</span> : undefined} onClose={onClose} maxWidthClassName="max-w-lg">
      <p className="subs-explain-text">{KIND_TEXT[deliveryKindOf(c)] ?? "This sender has sent multiple emails that look like a subscription or recurring sender."}</p>
      <dl className="subs-facts">
        <dt>Emails in past {days} days</dt>
        <dd>{c.count}</dd>
        <dt>Sample subject</dt>
        <dd className="private">"{c.sampleSubject ?? ""}"</dd>
        <dt>Unsubscribe links found</dt>
        <dd>{links}</dd>
      </dl>
      <p className="scan-muted subs-explain-text">
        {links === 0
          ? "No unsubscribe link was found, but the volume and pattern of emails match a mailing list."
          : `An unsubscribe link was detected in ${links === 1 ? "one of their emails" : `${links} of their emails`}, which is a strong signal that this is a commercial mailing list.`}
      </p>
    </Modal>
  );
}
