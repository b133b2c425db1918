// Per-account auto-reply settings on the accounts page: the switch, the editor of
// categories and reply text with the locked footer, and the re-consent that Gmail and
// Outlook accounts need before they may send.
import { useState } from "react";
import { Modal } from "../app/components/Modal.jsx";
import { ConfirmDialog } from "../app/components/ConfirmDialog.jsx";
import { invoke } from "../app/native.js";
import logo from "../app/assets/logo.svg";
import {
  AUTO_REPLY_CATEGORY_CHOICES,
  DEFAULT_AUTO_REPLY_CATEGORIES,
  DEFAULT_AUTO_REPLY_TEMPLATE,
  autoReplyFooterText,
  categoryLabel,
} from "./vocabulary.js";

export function AutoReplySwitch({ checked, onClick }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label="Auto-reply"
      className={`autoreply-switch${checked ? " is-on" : ""}`}
      onClick={onClick}
    >
      <span className="autoreply-switch-knob" />
    </button>
  );
}

export function AutoReplySettings({ account, onUpdate, compact = false }) {
  const enabled = account.autoReplyEnabled === true;
  const categories = Array.isArray(account.autoReplyCategories)
    ? account.autoReplyCategories
    : [...DEFAULT_AUTO_REPLY_CATEGORIES];
  const needsSendConsent =
    (account.provider === "gmail" || account.provider === "outlook") && account.sendScopeGranted !== true;
  const providerLabel = account.provider === "outlook" ? "Outlook" : "Gmail";
  const storedTemplate = () => account.autoReplyTemplate ?? DEFAULT_AUTO_REPLY_TEMPLATE;

  const [editorOpen, setEditorOpen] = useState(false);
  const [consentOpen, setConsentOpen] = useState(false);
  const [draft, setDraft] = useState(storedTemplate);

  const onSwitch = (e) => {
    e.stopPropagation();
    if (!enabled && needsSendConsent) {
      setConsentOpen(true);
      return;
    }
    onUpdate({ autoReplyEnabled: !enabled });
  };

  const onReconnect = () => {
    setConsentOpen(false);
    Promise.resolve()
      .then(() => (account.provider === "outlook" ? invoke("connect_outlook_account") : invoke("connect_gmail_account")))
      .catch((e) => console.error("Reconnect for send failed:", e));
  };

  const toggleCategory = (category) => {
    const next = categories.includes(category)
      ? categories.filter((c) => c !== category)
      : [...categories, category];
    onUpdate({ autoReplyCategories: next.length > 0 ? next : [...DEFAULT_AUTO_REPLY_CATEGORIES] });
  };

  const openEditor = (e) => {
    e.stopPropagation();
    setDraft(storedTemplate());
    setEditorOpen(true);
  };

  const save = () => {
    onUpdate({ autoReplyTemplate: draft });
    setEditorOpen(false);
  };

  const summary = categories.map(categoryLabel).join(", ");
  const configure = (
    <button type="button" className="btn btn-secondary btn-small" onClick={openEditor}>
      Configure
    </button>
  );

  // The settings sit inside a clickable table row: clicks in the dialogs stay here.
  const dialogs = (
    <div className="autoreply-dialogs" onClick={(e) => e.stopPropagation()}>
      <ConfirmDialog
        open={consentOpen}
        title={`Reconnect ${providerLabel} to send replies`}
        description={`To reply on your behalf, Tovrand needs permission to send mail from this ${providerLabel} account. Reconnecting opens a quick consent screen and does not change anything else about the account.`}
        confirmLabel={`Reconnect ${providerLabel}`}
        cancelLabel="Not now"
        onConfirm={onReconnect}
        onCancel={() => setConsentOpen(false)}
      />
      {editorOpen ? (
        <Modal
          title="Configure auto-reply"
          onClose={() => setEditorOpen(false)}
          maxWidthClassName="autoreply-modal"
          footer={
            <div className="autoreply-footer-row">
              <button type="button" className="link-button" onClick={() => setDraft(DEFAULT_AUTO_REPLY_TEMPLATE)}>
                Reset to default
              </button>
              <button type="button" className="btn btn-primary" onClick={save}>
                Save message
              </button>
            </div>
          }
        >
          <section className="autoreply-section">
            <h3 className="section-label">Reply to these categories</h3>
            <div className="autoreply-pills">
              {AUTO_REPLY_CATEGORY_CHOICES.map((c) => {
                const chosen = categories.includes(c);
                return (
                  <button
                    key={c}
                    type="button"
                    aria-pressed={chosen}
                    className={`autoreply-pill${chosen ? " is-chosen" : ""}`}
                    onClick={() => toggleCategory(c)}
                  >
                    {categoryLabel(c)}
                  </button>
                );
              })}
            </div>
          </section>
          <section className="autoreply-section">
            <h3 className="section-label">Message body</h3>
            <textarea
              className="autoreply-body"
              rows={5}
              aria-label="Message body"
              value={draft}
              onChange={(e) => setDraft(e.target.value)}
            />
          </section>
          <section className="autoreply-section">
            <h3 className="section-label">
              Footer <span className="autoreply-locked">Locked</span>
            </h3>
            <div className="autoreply-footer-frame">
              <img src={logo} alt="Tovrand" className="autoreply-footer-logo" />
              <p className="autoreply-footer-text">{autoReplyFooterText()}</p>
            </div>
            <p className="autoreply-note">
              The Tovrand logo and this line are added to every reply and cannot be removed.
            </p>
          </section>
        </Modal>
      ) : null}
    </div>
  );

  if (compact) {
    return (
      <div className="autoreply-compact">
        <AutoReplySwitch checked={enabled} onClick={onSwitch} />
        {enabled ? configure : null}
        {dialogs}
      </div>
    );
  }
  return (
    <div className="autoreply-settings">
      <div className="autoreply-head">
        <div>
          <h3 className="section-label">Auto-reply</h3>
          <p className="autoreply-lead">Reply automatically to cold outreach from this inbox.</p>
        </div>
        <AutoReplySwitch checked={enabled} onClick={onSwitch} />
      </div>
      {enabled ? (
        <div className="autoreply-summary">
          <span>Replying to: {summary || "Cold outreach"}</span>
          {configure}
        </div>
      ) : null}
      {dialogs}
    </div>
  );
}
