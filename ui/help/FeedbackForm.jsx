// The feedback dialog: kind, text, an optional follow-up address and optional technical
// facts; an unchanged submission keeps its idempotency key while the user retries.
import { useEffect, useMemo, useRef, useState } from "react";
import { Modal } from "../app/components/Modal.jsx";
import { invoke } from "../app/native.js";
import { APP_VERSION } from "../app/version.js";

export const FEEDBACK_CATEGORIES = Object.freeze([
  { value: "general", label: "General" },
  { value: "feature", label: "Feature Request" },
  { value: "bug", label: "Problem" },
  { value: "other", label: "Other" },
]);

const FALLBACK_ERROR = "We couldn't send your feedback. Check your connection and try again.";
// ReDoS-checked: the user's own typed address, checked as it is typed.
const EMAIL_SHAPE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function detectFeedbackPlatform(userAgent) {
  const ua = String(userAgent ?? "").toLowerCase();
  if (ua.includes("windows")) return "windows";
  if (ua.includes("linux")) return "linux";
  return "macos";
}

export function buildFeedbackDiagnostics(accounts, modelConfig, userAgent = globalThis.navigator?.userAgent ?? "") {
  const providers = [...new Set((accounts ?? []).map((a) => a?.provider).filter((p) => typeof p === "string"))].sort();
  return {
    schemaVersion: 1,
    appVersion: APP_VERSION,
    platform: detectFeedbackPlatform(userAgent),
    emailProviders: providers,
    aiProviders: [modelConfig?.provider],
  };
}

// A version 4 UUID, hyphenated and lower-case; built from random bytes where the web view
// offers no randomUUID.
function newKey() {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === "function") return c.randomUUID();
  const b = c.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function feedbackAttempt(previous, payload) {
  if (previous && previous.payload === payload) return previous;
  return { payload, key: newKey() };
}

export function feedbackErrorText(rejection) {
  if (typeof rejection === "string" && rejection.trim() !== "") return rejection;
  if (rejection && typeof rejection === "object") {
    if (rejection.error && typeof rejection.error === "object" && typeof rejection.error.message === "string") {
      return rejection.error.message;
    }
    if (typeof rejection.message === "string") return rejection.message;
  }
  return FALLBACK_ERROR;
}

export function FeedbackForm({ accounts, modelConfig, onClose }) {
  const [category, setCategory] = useState("general");
  const [message, setMessage] = useState("");
  const [allowContact, setAllowContact] = useState(false);
  const [email, setEmail] = useState("");
  const [includeDiagnostics, setIncludeDiagnostics] = useState(false);
  const [sending, setSending] = useState(false);
  const [sent, setSent] = useState(false);
  const [errors, setErrors] = useState({});
  const attempt = useRef(null);
  const open = useRef(true);
  const textRef = useRef(null);
  const diagnostics = useMemo(() => buildFeedbackDiagnostics(accounts, modelConfig), [accounts, modelConfig]);

  useEffect(() => {
    textRef.current?.focus();
    return () => {
      open.current = false;
    };
  }, []);

  const submit = async (e) => {
    e?.preventDefault?.();
    if (sending) return;
    const trimmed = message.trim();
    const address = email.trim();
    const found = {};
    if (trimmed.length < 10) found.message = "Please enter at least 10 characters.";
    else if (trimmed.length > 5000) found.message = "Feedback must be 5,000 characters or fewer.";
    if (allowContact && !EMAIL_SHAPE.test(address)) found.email = "Enter a valid email address for follow-up.";
    if (Object.keys(found).length > 0) {
      setErrors(found);
      return;
    }
    const submission = { category, message: trimmed, allowContact };
    if (allowContact) submission.contactEmail = address;
    submission.diagnosticsConsent = includeDiagnostics;
    if (includeDiagnostics) submission.diagnostics = diagnostics;
    attempt.current = feedbackAttempt(attempt.current, JSON.stringify(submission));
    setSending(true);
    setErrors({});
    try {
      await invoke("submit_feedback", { submission, idempotencyKey: attempt.current.key });
      if (open.current) setSent(true);
    } catch (err) {
      if (open.current) setErrors({ submit: feedbackErrorText(err) });
    } finally {
      if (open.current) setSending(false);
    }
  };

  if (sent) {
    return (
      <Modal title="Feedback sent" onClose={onClose} maxWidthClassName="feedback-modal">
        <div className="feedback-sent">
          <p>Thank you for helping improve Tovrand.</p>
          <p>
            Your feedback was submitted successfully
            {allowContact ? ", and we may contact you about this submission only." : "."}
          </p>
          <button type="button" className="btn btn-primary" onClick={onClose}>
            Done
          </button>
        </div>
      </Modal>
    );
  }

  const join = (list) => (list.length > 0 ? list.join(", ") : "none");
  return (
    <Modal
      title="Send Feedback"
      onClose={onClose}
      maxWidthClassName="feedback-modal"
      footer={
        <>
          <button type="button" className="btn btn-secondary" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" form="feedback-form" className="btn btn-primary" disabled={sending}>
            {sending ? "Sending…" : "Send Feedback"}
          </button>
        </>
      }
    >
      <form id="feedback-form" className="feedback-form" onSubmit={submit} noValidate>
        <p>
          Tovrand is committed to your privacy, so we don&apos;t collect your email address or send unsolicited email.
          Your feedback helps us continue to improve Tovrand.
        </p>
        <label className="field">
          <span className="field-label">Feedback type</span>
          <select value={category} onChange={(e) => setCategory(e.target.value)}>
            {FEEDBACK_CATEGORIES.map((c) => (
              <option key={c.value} value={c.value}>
                {c.label}
              </option>
            ))}
          </select>
        </label>
        <label className="field">
          <span className="field-label">Feedback</span>
          <textarea
            ref={textRef}
            rows={6}
            maxLength={5000}
            value={message}
            onChange={(e) => setMessage(e.target.value)}
            aria-invalid={errors.message ? true : undefined}
            aria-describedby={errors.message ? "feedback-message-error" : "feedback-message-help"}
          />
        </label>
        <div className="feedback-help-row">
          <span id="feedback-message-help">Do not include email content, credentials, or API keys.</span>
          <span>{message.length}/5000</span>
        </div>
        {errors.message ? (
          <p id="feedback-message-error" className="field-error" role="alert">
            {errors.message}
          </p>
        ) : null}
        <div className="feedback-contact">
          <label className="checkbox">
            <input
              type="checkbox"
              checked={allowContact}
              onChange={(e) => {
                setAllowContact(e.target.checked);
                setErrors(({ email: _dropped, ...rest }) => rest);
              }}
            />
            <span>You may contact me about this feedback</span>
          </label>
          <p className="hint">Permission applies only to this submission. It does not sign you up for marketing.</p>
          {allowContact ? (
            <label className="field">
              <span className="field-label">Email address</span>
              <input
                type="email"
                autoComplete="email"
                maxLength={254}
                value={email}
                onChange={(e) => setEmail(e.target.value)}
                aria-invalid={errors.email ? true : undefined}
                aria-describedby={errors.email ? "feedback-email-error" : undefined}
              />
            </label>
          ) : null}
          {allowContact && errors.email ? (
            <p id="feedback-email-error" className="field-error" role="alert">
              {errors.email}
            </p>
          ) : null}
        </div>
        <label className="checkbox">
          <input type="checkbox" checked={includeDiagnostics} onChange={(e) => setIncludeDiagnostics(e.target.checked)} />
          <span>Include technical information</span>
        </label>
        <p className="hint">
          {`Optional. Includes Tovrand version (${diagnostics.appVersion}), platform (${diagnostics.platform}), email provider types (${join(
            diagnostics.emailProviders,
          )}), and AI provider type (${diagnostics.aiProviders.join(", ")}). It never includes email content, addresses, credentials, keys, or logs.`}
        </p>
        {errors.submit ? (
          <div className="feedback-submit-error" role="alert">
            {errors.submit}
          </div>
        ) : null}
        <button type="submit" hidden aria-hidden="true" tabIndex={-1} />
      </form>
    </Modal>
  );
}
