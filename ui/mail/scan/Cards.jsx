// Cards for one message or one subscription sender, and the bar that saves a sorting.
import { ProviderIcon } from "../../app/components/Providers.jsx";

const s = (n) => (n === 1 ? "" : "s");
const stop = (e) => e.stopPropagation();

function Row({ label, value, icon }) {
  return (
    <div className="scan-card-row">
      <span className="scan-card-label">{label}</span>
      <span className="private scan-card-value">{value}</span>
      {icon}
    </div>
  );
}

export function MessageCard({
  onClick, topActions, prefixBadge, actionToTake, actionBadgeClassName = "", accountProvider, providerInCc, from, to, cc,
  subject, listId, footerAction, footer, className = "",
}) {
  const icon = accountProvider ? <ProviderIcon provider={accountProvider} className="icon-3" /> : null;
  const clickable = typeof onClick === "function";
  const onKeyDown = (e) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      onClick();
    }
  };
  return (
    <div
      className={`scan-card${clickable ? " is-clickable" : ""} ${className}`}
      {...(clickable ? { role: "button", tabIndex: 0, "aria-label": "Open explain modal", onClick, onKeyDown } : {})}
    >
      {/* The rows and the top actions share one line box, so a long sender is cut short
          before the buttons instead of running under them. */}
      <div className="scan-card-main">
        <div className="scan-card-rows">
          <Row label="From" value={from} />
          {to ? <Row label="To" value={to} icon={providerInCc ? null : icon} /> : null}
          {cc ? <Row label="CC" value={cc} icon={providerInCc ? icon : null} /> : null}
          {subject ? <Row label="Subject" value={subject} /> : null}
          {listId ? <Row label="List-Id" value={listId} /> : null}
        </div>
        {topActions ? <div className="scan-card-top" onClick={stop} onKeyDown={stop}>{topActions}</div> : null}
      </div>
      {prefixBadge || actionToTake || footer ? (
        <div className="scan-card-badges">
          {prefixBadge ? <span className={`scan-badge ${prefixBadge.className ?? ""}`}>{prefixBadge.label}</span> : null}
          {actionToTake ? <span className={`scan-badge scan-action-badge ${actionBadgeClassName}`}>{actionToTake}</span> : null}
          {footer}
        </div>
      ) : null}
      {footerAction ? <div className="scan-card-footer-action" onClick={stop} onKeyDown={stop}>{footerAction}</div> : null}
    </div>
  );
}

export function SubscriptionSummary({ candidate }) {
  const c = candidate ?? {};
  const n = Number(c.count) || 0;
  return (
    <div className="scan-subscription-summary">
      <Row label="From" value={c.sampleFrom || c.email} />
      <Row label="To" value={c.sampleTo || c.email} />
      {c.sampleSubject ? <Row label="Re" value={`"${c.sampleSubject}"`} /> : null}
      <div className="scan-muted">{n} email{s(n)}</div>
    </div>
  );
}

export function SubscriptionRow({ candidate, mode = "full", tone = "unsubscribe", primaryLabel, onPrimaryAction, onCardClick, onExplain }) {
  const c = candidate ?? {};
  const primary = primaryLabel ? (
    <button type="button" className="btn btn-sm btn-secondary scan-primary" onClick={() => onPrimaryAction?.(c)}>
      {primaryLabel}
    </button>
  ) : null;
  if (mode === "compact") {
    return (
      <div className={`scan-subscription-compact tone-${tone}`}>
        <SubscriptionSummary candidate={c} />
        {primary}
      </div>
    );
  }
  const open = onCardClick ?? onExplain;
  return (
    <MessageCard
      className={`tone-${tone}`}
      onClick={open ? () => open(c) : undefined}
      from={c.sampleFrom || c.email}
      to={c.sampleTo || c.email}
      subject={c.sampleSubject ? `"${c.sampleSubject}"` : "(no subject)"}
      listId={c.listId}
      topActions={primary}
      footerAction={
        onExplain ? (
          <button type="button" className="link-button" title="Explain why this was flagged" onClick={() => onExplain(c)}>
            Explain
          </button>
        ) : null
      }
    />
  );
}

export function ActionCard({ actionLabel, from, to, subject, listId, topActions, footer }) {
  return <MessageCard actionToTake={actionLabel} from={from} to={to} subject={subject} listId={listId} topActions={topActions} footer={footer} />;
}

export function SaveSelectionsBar({
  onSaveSelections, onScanAgain, saving, saveDisabled, showSaveButton = true, scanAgainDisabled, saveLabel = "Save Selections",
  savedLabel = "Selections saved ✓", scanAgainLabel = "Scan Again",
}) {
  return (
    <div className="scan-save-bar">
      <button type="button" className="btn btn-secondary" disabled={!!saving || !!scanAgainDisabled} onClick={onScanAgain}>
        {scanAgainLabel}
      </button>
      {showSaveButton ? (
        <button type="button" className="btn btn-primary" disabled={!!saving || !!saveDisabled} onClick={onSaveSelections}>
          {saving ? "Saving…" : saveDisabled ? savedLabel : saveLabel}
        </button>
      ) : null}
    </div>
  );
}
