// The Dropzone tab as far as opening messages goes: a message file dropped on the window
// is read, parsed and shown here (headers and readable text, never live markup).
import { Icon } from "../app/components/Icons.jsx";
import { headerMap } from "./parse.js";
import { decodeTransferEncoding, readableBodyText } from "./body-text.js";
import { useDroppedMessage } from "./drop.js";

// A single-part message carries its transfer encoding in the message header, which the
// record's body no longer has; it is decoded here for reading.
export function displayText(raw, record) {
  const headers = headerMap(raw);
  const contentType = headers["content-type"] ?? "";
  const type = contentType.split(";")[0].trim().toLowerCase();
  if (type === "text/plain" || type === "text/html") {
    const charset = /charset\s*=\s*"?([^";\s]+)/i.exec(contentType)?.[1];
    const decoded = decodeTransferEncoding(record.body, headers["content-transfer-encoding"], charset);
    return type === "text/plain" ? decoded.trim() : readableBodyText(decoded);
  }
  return readableBodyText(record.body);
}

const FIELDS = [
  ["From", "from"],
  ["Sender", "sender"],
  ["To", "to"],
  ["Cc", "cc"],
  ["List", "listId"],
  ["Message-ID", "messageId"],
];

export function MessageCard({ raw, record }) {
  return (
    <article className="card dropped-message" data-testid="dropped-message">
      <h2 className="dropped-subject private">{record.subject || "(no subject)"}</h2>
      <dl className="dropped-headers">
        {FIELDS.filter(([, key]) => record[key]).map(([label, key]) => (
          <div key={key} className="dropped-header-row">
            <dt>{label}</dt>
            <dd className="private">{record[key]}</dd>
          </div>
        ))}
        <div className="dropped-header-row">
          <dt>Bulk score</dt>
          <dd>{record.subscriptionScore}</dd>
        </div>
      </dl>
      <pre className="dropped-body private">{displayText(raw, record)}</pre>
      {record.unsubscribeLinks.length > 0 ? (
        <div className="dropped-links">
          <h3>Unsubscribe links</h3>
          <ul>
            {record.unsubscribeLinks.map((link) => (
              <li key={link} className="private">
                {link}
              </li>
            ))}
          </ul>
        </div>
      ) : null}
    </article>
  );
}

export function MessageDropView() {
  const dropped = useDroppedMessage();
  return (
    <div className="view dropzone-view">
      <header className="view-header">
        <div>
          <h1>Dropzone</h1>
          <p className="view-lede">Drop a message file (.eml) on this window, or drag a message out of Mail, to open it here.</p>
        </div>
      </header>
      {dropped.status === "error" ? (
        <div className="drop-error" role="alert">
          {dropped.reason}
        </div>
      ) : null}
      {dropped.status === "ok" ? (
        <MessageCard raw={dropped.raw} record={dropped.record} />
      ) : (
        <div className="drop-target" data-testid="drop-target">
          <Icon name="dropzone" className="icon drop-target-icon" />
          <p>{dropped.status === "opening" ? "Opening…" : "Drop an .eml file here"}</p>
        </div>
      )}
    </div>
  );
}
