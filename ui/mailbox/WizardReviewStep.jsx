// Onboarding steps 5 and 6: scan a sample of the user's own inboxes once and hand the
// judged messages to the calibration review. The component stays mounted across both
// steps, so moving between them never scans again.
import { useEffect, useRef, useState } from "react";
import { autoUnsubscribeEnabledOf, isEnabledAccount } from "../app/page-state.js";
import { slotFor } from "../app/plugins.js";
import { ProgressBar } from "../app/components/ProgressBar.jsx";
import { buildSavedScan, buildScanRecord, buildSubscriptionCandidates, toClassificationStatus } from "./scan-records.js";
import { useInboxScan } from "./use-inbox-scan.js";
import { RowMessage } from "../mail/scan/provider-wait.jsx";
import { DAY_CHOICES } from "./CleanerScreens.jsx";
import { everyAccountFailed, fetchFailureText, FetchFailures } from "./FetchFailures.jsx";

const INTRO =
  "I'll scan a sample of your recent inbox and show you exactly what I'd filter. Tell me what's important so I keep it, and I'll suggest anything else worth filtering. Nothing gets touched until you go Live.";

function ScanPanel({ scan, days, onDays, scanning, error, enabledCount, onStart, onCancel }) {
  const st = scan.state;
  return (
    <div className="review-scan-panel">
      <div className="cleaner-days" role="group" aria-label="How far back to scan">
        {DAY_CHOICES.map((d) => (
          <button key={d} type="button" disabled={scanning} aria-pressed={d === days} className={`btn btn-secondary${d === days ? " is-selected" : ""}`} onClick={() => onDays(d)}>
            {d} {d === 1 ? "day" : "days"}
          </button>
        ))}
      </div>
      {!scanning ? (
        <button type="button" className="btn btn-primary" disabled={enabledCount === 0} onClick={onStart}>
          {enabledCount === 0 ? "No enabled accounts" : "Scan my inbox"}
        </button>
      ) : st.phase === "classifying" ? (
        <ProgressBar title={`Classifying ${st.classifyProgress.total} messages`} current={st.classifyProgress.done} total={st.classifyProgress.total} />
      ) : (
        <ProgressBar title="Fetching messages from your inbox" fraction={st.fetchProgress ? st.fetchProgress.fraction : null} caption={st.fetchProgress ? "Gathering messages…" : "Connecting…"} />
      )}
      {scanning && st.accountStatuses.length > 0 ? (
        <ul className="cleaner-accounts">
          {st.accountStatuses.map((r) => (
            <li key={r.accountId} data-status={r.status}>
              <span className="private">{r.email}</span> <strong>{r.statusLabel}</strong>{" "}
              <span className={r.status === "error" ? "text-danger" : "text-muted"}>
                <RowMessage row={r} />
              </span>
            </li>
          ))}
        </ul>
      ) : null}
      {error ? <p className="text-danger cleaner-error">{error}</p> : null}
      {scanning ? (
        <button type="button" className="btn btn-secondary" onClick={onCancel}>
          Cancel
        </button>
      ) : null}
    </div>
  );
}

// A plain list for a build without the calibration review.
function RecordList({ records, phase }) {
  const shown = records.filter((r) => (phase === "matched" ? r.classificationStatus === "actionable" : r.classificationStatus !== "actionable"));
  return (
    <ul className="cleaner-cards">
      {shown.map((r) => (
        <li key={`${r.accountId}:${r.messageId ?? r.seq}`} className="cleaner-card private">
          {r.from} · {r.subject || "(no subject)"}
        </li>
      ))}
    </ul>
  );
}

export function WizardReviewStep(props) {
  const { accounts, settings, calibrationPhase } = props;
  const enabled = (accounts ?? []).filter(isEnabledAccount);
  const scan = useInboxScan(props);
  const [days, setDays] = useState(90);
  const [scanning, setScanning] = useState(false);
  const [done, setDone] = useState(false);
  const [error, setError] = useState(null);
  const [records, setRecords] = useState([]);
  const [note, setNote] = useState(null);
  // The inboxes the sample could not be taken from: the review never calls them clean.
  const [fetchFailures, setFetchFailures] = useState([]);
  const [collapsed, setCollapsed] = useState(false);
  const latest = useRef(props);
  latest.current = props;

  const report = (flag) => {
    setScanning(flag);
    latest.current.onScanningStateChange?.(flag);
  };

  // Only the newest scan may clear the scanning flag: a superseded one ends quietly.
  const runToken = useRef(0);
  const start = (scanDays = days) => {
    const token = ++runToken.current;
    report(true);
    setError(null);
    setNote(null);
    setRecords([]);
    setFetchFailures([]);
    setDone(false);
    latest.current.onRegisterDerivedInboxCleanerScan?.(null);
    scan
      .run(
        scanDays,
        {
          onComplete: (results, _days, info) => {
            const p = latest.current;
            const failures = info?.failedAccounts ?? [];
            // Not one inbox could be read: say why and stay ready to scan again.
            if (everyAccountFailed(info)) {
              setError(fetchFailureText(failures));
              return;
            }
            setFetchFailures(failures);
            const accountEmails = new Set((p.accounts ?? []).map((a) => String(a?.email ?? "").toLowerCase()).filter(Boolean));
            const list = [];
            for (const res of results) {
              if (!res) continue;
              const account = (p.accounts ?? []).find((a) => a.id === res.msg.accountId);
              list.push(
                buildScanRecord({
                  message: res.msg,
                  decision: res.decision,
                  classificationStatus: toClassificationStatus(res.decision?.classification),
                  accountEmails,
                  unsubscribeProtection: p.unsubscribeProtection,
                  unsubscribedSenders: p.unsubscribedSenders ?? new Set(),
                  markAsReadNoMatterWhat: !!p.settings?.markAsReadNoMatterWhat,
                  accountAutoUnsubscribeEnabled: autoUnsubscribeEnabledOf(account, p.settings),
                }).scannedMessage,
              );
            }
            setRecords(list);
            setDone(true);
            p.onRegisterDerivedInboxCleanerScan?.(buildSavedScan(list, scanDays, new Date().toISOString()));
            const withLinks = list.filter((r) => (r.unsubscribeLinks ?? []).length > 0 && r.scanRoute !== "blocked");
            if (buildSubscriptionCandidates(withLinks, accountEmails).length > 0) setCollapsed(true);
          },
          onError: (message) => setError(message),
        },
        {
          sample: {
            onSampled: ({ coveredSenders, totalSenders }) => setNote(coveredSenders < totalSenders ? { coveredSenders, totalSenders } : null),
          },
        },
      )
      .finally(() => {
        if (token === runToken.current) report(false);
      });
  };

  const cancel = () => {
    runToken.current += 1;
    scan.cancel();
    report(false);
    latest.current.onScanCanceled?.();
    latest.current.onRegisterDerivedInboxCleanerScan?.(null);
    setDone(false);
    setError(null);
    setRecords([]);
    setFetchFailures([]);
  };
  const cancelRef = useRef(cancel);
  cancelRef.current = cancel;

  useEffect(() => {
    props.onRegisterCancelScan?.(() => cancelRef.current());
    if (enabled.length > 0) start(90);
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const CalibrationReview = slotFor("CalibrationReview");
  const ownAddresses = (accounts ?? []).map((a) => String(a?.email ?? "").toLowerCase()).filter(Boolean);
  const supportsLabels = enabled.length === 0 || enabled.some((a) => a.provider !== "icloud");

  return (
    <div className="wizard-review">
      <button type="button" className="link-button review-header" aria-expanded={!collapsed} onClick={() => setCollapsed((c) => !c)}>
        See what I'd do with your mail <span aria-hidden="true">{collapsed ? "▸" : "▾"}</span>
      </button>
      {!collapsed ? <p className="text-muted">{INTRO}</p> : null}
      {!done ? (
        enabled.length === 0 ? (
          <p className="notice is-warning">Go back and connect an enabled account first. The scan needs an inbox to look through.</p>
        ) : (
          <ScanPanel scan={scan} days={days} onDays={setDays} scanning={scanning} error={error} enabledCount={enabled.length} onStart={() => start(days)} onCancel={cancel} />
        )
      ) : (
        <>
          {note ? (
            <p className="text-muted">
              I sampled {note.coveredSenders} of {note.totalSenders} senders to stay quick. The rest will be handled as new mail arrives.
            </p>
          ) : null}
          <FetchFailures failures={fetchFailures} />
          {CalibrationReview ? (
            <CalibrationReview
              records={records}
              rules={props.rules}
              appliedPackIds={props.appliedPackIds}
              accountEmails={ownAddresses}
              supportsLabels={supportsLabels}
              markAsReadByDefault={!!settings?.markAsReadByDefault}
              phase={calibrationPhase}
              onDecisionsChange={props.onCalibrationDecisionsChange}
              onCapabilities={props.onCalibrationCapabilities}
              unreadAccounts={fetchFailures}
            />
          ) : (
            <RecordList records={records} phase={calibrationPhase} />
          )}
        </>
      )}
    </div>
  );
}
