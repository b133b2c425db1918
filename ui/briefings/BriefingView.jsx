// One schedule's briefing inside the Briefings page: the latest stored briefing, a past one
// chosen from the calendar, or one generated on request, in four sections, with items that
// can be marked done, dismissed, restored, read and explained.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Modal } from "../app/components/Modal.jsx";
import { formatScheduleTime } from "./helpers.js";
import { withoutAction } from "./generate.js";
import { setBriefingCheckpointSummary } from "./native.js";
import { briefingDataSource } from "./data-source.js";
import { currentOccurrence, todayOccurrenceKey, tryLockBriefingGeneration, unlockBriefingGeneration } from "./scheduler.js";
import { requestBriefingSummary } from "./summary.js";
import { briefingSectionTitles, briefingTitle, formatShortDateTime, scheduleStatusPill } from "./wording.js";
import {
  briefingAnnouncement,
  briefingViewModel,
  checkpointRecordIds,
  missingRecordsText,
  quietText,
  rebuildPastBriefing,
} from "./view-model.js";
import { BriefingItemDetail, MessageTextPanel, itemExplanation } from "./dialogs.jsx";
import { SenderName, externalLinkProps } from "./render.jsx";
import { categoryLabel, messageLink } from "./labels.js";

const PAUSED_HINT = "Resume this briefing to generate one now.";

function scheduleName(schedule) {
  return `${schedule.label} at ${formatScheduleTime(schedule.hour, schedule.minute)}`;
}

export function BriefingSectionHeader({ title, count, aside = false }) {
  return (
    <div className={aside ? "briefing-section-header aside" : "briefing-section-header"}>
      <h3>{title}</h3>
      <span className="briefing-section-count">{count}</span>
    </div>
  );
}

const itemPhrase = (item) => `"${item.headline}" from ${item.senderName}`;

export function ActionItemRow({ item, busy, error, bodyState, messageLink: link, onReadMessage, onOpenLink, onComplete, onDismiss, onExplain }) {
  const phrase = itemPhrase(item);
  return (
    <li className="briefing-item">
      <button type="button" className="briefing-check" aria-label={`Mark ${phrase} as done`} disabled={busy} onClick={onComplete} />
      <div className="briefing-item-main">
        <div className="briefing-item-headline private">{item.headline}</div>
        <div className="briefing-item-meta">
          <SenderName name={item.senderName} address={item.senderAddress} opener={onOpenLink} /> {"\u00B7"}{" "}
          <span className="private">{item.subject}</span>
        </div>
        <div className="briefing-chips">
          <span className={item.whenTone === "due" ? "chip chip-due" : "chip"}>{item.whenLabel}</span>
          {item.openSinceLabel ? <span className="chip">{item.openSinceLabel}</span> : null}
        </div>
        <div className="briefing-item-actions">
          {bodyState?.kind !== "missing" ? (
            <button type="button" className="link-button" aria-label={`Read the message for ${phrase}`} onClick={onReadMessage}>
              Read the message
            </button>
          ) : null}
          {link ? (
            <>
              <a
                className="briefing-link"
                aria-label={`${link.label} for ${phrase}${link.note ? `. ${link.note}` : ""}`}
                {...externalLinkProps(link.href, onOpenLink)}
              >
                {link.label}
              </a>
              {link.note ? <span className="print-only">{link.note}</span> : null}
            </>
          ) : null}
          <button type="button" className="link-button" aria-label={`Why is ${phrase} here?`} onClick={onExplain}>
            Why is this here?
          </button>
          <button type="button" className="link-button" aria-label={`Mark ${phrase} as done`} disabled={busy} onClick={onComplete}>
            Mark done
          </button>
          <button type="button" className="link-button" aria-label={`Dismiss ${phrase}`} disabled={busy} onClick={onDismiss}>
            Dismiss
          </button>
        </div>
        {error ? <p role="alert" className="error-line">{error}</p> : null}
      </div>
    </li>
  );
}

export function ClosedActionRow({ item, kind, busy, error, onUndo }) {
  const word = kind === "dismiss" ? "dismissed" : "done";
  return (
    <li className="briefing-item closed">
      <span className="briefing-check checked" aria-hidden="true">
        {"\u2713"}
      </span>
      <div className="briefing-item-main">
        <s className="private">{item.headline}</s> {"\u00B7"} {kind === "dismiss" ? "Dismissed" : "Marked done"}
        {error ? <p role="alert" className="error-line">{error}</p> : null}
      </div>
      <button type="button" className="link-button" disabled={busy} aria-label={`Undo marking ${itemPhrase(item)} as ${word}`} onClick={onUndo}>
        Undo
      </button>
    </li>
  );
}

function useNow() {
  return Date.now();
}

export function BriefingView({
  schedule,
  latestCheckpoint,
  initialCheckpoint = null,
  provider,
  modelConfig,
  accountAliases,
  accountProviderInfo,
  editingSchedule = false,
  editPanel = null,
  onToggleEditSchedule,
  onGenerated,
  onViewStaleCheckpoint,
  onClearJump,
  onOpenExternal,
  demoMode = false,
}) {
  const [current, setCurrent] = useState(null);
  const [generating, setGenerating] = useState(false);
  const [loadingHistory, setLoadingHistory] = useState(false);
  const [stale, setStale] = useState(false);
  const [summarizing, setSummarizing] = useState(false);
  const [generateError, setGenerateError] = useState(null);
  const [historyError, setHistoryError] = useState(null);
  const [summary, setSummary] = useState(null);
  const [recordsById, setRecordsById] = useState({});
  const [busy, setBusy] = useState(() => new Set());
  const [errors, setErrors] = useState({});
  const [closed, setClosed] = useState({});
  const [bodies, setBodies] = useState({});
  const [readerItem, setReaderItem] = useState(null);
  const [explanation, setExplanation] = useState(null);
  const token = useRef(0);
  const startedRef = useRef(false);
  // The checkpoint whose briefing the view shows or loads: {id, generatedAt, origin}.
  const shownRef = useRef(null);
  const generatingRef = useRef(false);
  const now = useNow();
  const config = modelConfig ?? { provider, apiKey: "", model: "", ollamaModel: "" };
  const data = useMemo(() => briefingDataSource(demoMode, schedule.id), [demoMode, schedule.id]);

  const loadPast = useCallback(async (checkpoint) => {
    const my = ++token.current;
    setLoadingHistory(true);
    setHistoryError(null);
    try {
      const records = await data.recordsByIds(checkpointRecordIds(checkpoint));
      if (my !== token.current) return;
      const briefing = rebuildPastBriefing(checkpoint, records);
      setRecordsById(Object.fromEntries(records.map((r) => [r.id, r])));
      setCurrent({ origin: "history", briefing, checkpoint });
      setErrors({});
      setReaderItem(null);
      setBodies({});
      setGenerateError(null);
      setClosed(briefing.closedOutActions);
      setSummary(checkpoint.summary ?? null);
      setSummarizing(false);
      for (const item of [...briefing.needsAttention, ...briefing.outstanding]) {
        data.getBody(item.recordId).then(
          (body) => {
            if (my !== token.current) return;
            setBodies((b) => ({
              ...b,
              [item.recordId]: body ? { kind: "loaded", text: body.text, blocks: body.blocks ?? null } : { kind: "missing" },
            }));
          },
          () => {},
        );
      }
    } catch (e) {
      console.error("Failed to load a past briefing:", e);
      if (my === token.current) {
        setCurrent(null);
        setHistoryError({ text: "Couldn't load this briefing. Try again.", checkpoint });
      }
    } finally {
      if (my === token.current) setLoadingHistory(false);
    }
  }, [data]);

  // What shows: the chosen past briefing, or the latest one, followed as it changes. A
  // briefing generated while the view is open (by the scheduler) replaces what the view shows;
  // the checkpoint of the view's own "Generate now" or an older one never does.
  useEffect(() => {
    if (initialCheckpoint) {
      if (startedRef.current) return;
      startedRef.current = true;
      loadPast(initialCheckpoint);
      return;
    }
    if (latestCheckpoint?.kind === "error") startedRef.current = true;
    if (latestCheckpoint?.kind !== "loaded") return;
    startedRef.current = true;
    const cp = latestCheckpoint.checkpoint;
    if (!cp || generatingRef.current) return;
    const shown = shownRef.current;
    if (shown && cp.id === shown.id) {
      // The same briefing read again: its summary may have been stored since.
      if (shown.origin === "history" && typeof cp.summary === "string" && cp.summary) setSummary(cp.summary);
      return;
    }
    if (shown && !(cp.generatedAt > shown.generatedAt)) return;
    shownRef.current = { id: cp.id, generatedAt: cp.generatedAt, origin: "history" };
    setStale(cp.occurrenceKey !== todayOccurrenceKey(schedule, Date.now()));
    loadPast(cp);
  }, [initialCheckpoint, latestCheckpoint, schedule, loadPast]);

  const generateNow = useCallback(async () => {
    if (!schedule.enabled || generatingRef.current) return;
    if (!tryLockBriefingGeneration(schedule.id)) {
      setGenerateError("This briefing is already generating in the background. Try again in a moment.");
      return;
    }
    generatingRef.current = true;
    setGenerating(true);
    setGenerateError(null);
    try {
      const at = Date.now();
      const briefing = await data.generate(schedule.id, at, currentOccurrence(schedule, at).occurrenceKey);
      shownRef.current = { id: briefing.checkpointId, generatedAt: at, origin: "generated" };
      const my = ++token.current;
      setCurrent({ origin: "generated", briefing, generatedAt: at });
      setLoadingHistory(false);
      setHistoryError(null);
      setStale(false);
      setErrors({});
      setReaderItem(null);
      setBodies({});
      setSummary(null);
      setClosed({});
      onGenerated?.();
      if ((briefing.needsAttention.length > 0 || briefing.outstanding.length > 0) && !demoMode) {
        setSummarizing(true);
        const reduce = (items) => items.map((i) => ({ from: i.from, actionSummary: i.actionSummary ?? "" }));
        requestBriefingSummary({
          scheduleId: schedule.id,
          needsAttention: reduce(briefing.needsAttention),
          outstanding: reduce(briefing.outstanding),
          counts: { fyi: briefing.counts.fyi, filtered: briefing.counts.filtered, blocked: briefing.counts.blocked },
          modelConfig: config,
        })
          .then(async (text) => {
            if (!text) return;
            if (my === token.current) setSummary(text);
            if (await setBriefingCheckpointSummary(briefing.checkpointId, text)) onGenerated?.();
          })
          .catch((e) => console.error("Briefing summary generation failed (fail-soft, deterministic sentence stands):", e))
          .finally(() => {
            if (my === token.current) setSummarizing(false);
          });
      }
      Promise.all([
        data.queryRecords({ start: briefing.periodStart, end: briefing.periodEnd }),
        data.openActions(),
      ])
        .then(([a, b]) => setRecordsById(Object.fromEntries([...a, ...b].map((r) => [r.id, r]))))
        .catch((e) => {
          console.error("Failed to fetch full briefing records for enrichment:", e);
          setRecordsById({});
        });
    } catch (e) {
      console.error("Failed to generate briefing:", e);
      setGenerateError("Couldn't generate a briefing right now. Try again.");
    } finally {
      generatingRef.current = false;
      setGenerating(false);
      unlockBriefingGeneration(schedule.id);
    }
  }, [schedule, demoMode, onGenerated, config, data]);

  const setBusyFor = (id, on) =>
    setBusy((s) => {
      const next = new Set(s);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });
  const setErrorFor = (id, text) => setErrors((e) => ({ ...e, [id]: text }));

  const closeAction = async (kind, id) => {
    setBusyFor(id, true);
    setErrorFor(id, null);
    let ok = false;
    try {
      ok = kind === "complete" ? await data.resolve(id, Date.now()) : await data.dismiss(id, Date.now());
    } catch (e) {
      console.error(`Failed to ${kind} briefing action:`, e);
    }
    if (ok) setClosed((c) => ({ ...c, [id]: kind }));
    else setErrorFor(id, kind === "complete" ? "Couldn't mark this as done. Try again." : "Couldn't dismiss this. Try again.");
    setBusyFor(id, false);
  };

  const undo = async (id) => {
    setBusyFor(id, true);
    setErrorFor(id, null);
    let ok = false;
    try {
      ok = await data.reopen(id);
    } catch (e) {
      console.error("Failed to undo briefing action status:", e);
    }
    if (ok)
      setClosed((c) => {
        const next = { ...c };
        delete next[id];
        return next;
      });
    else setErrorFor(id, "Couldn't undo that. It may have been changed in another window.");
    setBusyFor(id, false);
  };

  const loadBody = async (id) => {
    setBodies((b) => ({ ...b, [id]: { kind: "loading" } }));
    try {
      const body = await data.getBody(id);
      setBodies((b) => ({ ...b, [id]: body ? { kind: "loaded", text: body.text, blocks: body.blocks ?? null } : { kind: "missing" } }));
    } catch (e) {
      console.error("Failed to load stored message body:", e);
      setBodies((b) => ({ ...b, [id]: { kind: "error" } }));
    }
  };

  const readMessage = (itemView) => {
    setReaderItem(itemView);
    const state = bodies[itemView.recordId];
    if (!state || state.kind === "idle") loadBody(itemView.recordId);
  };

  const shown = current?.briefing ?? null;
  const generatedAt = current ? (current.origin === "generated" ? current.generatedAt : current.checkpoint.generatedAt) : null;
  const openBriefing = useMemo(
    () => (shown ? Object.keys(closed).reduce((b, id) => withoutAction(b, id), shown) : null),
    [shown, closed],
  );
  const full = shown ? briefingViewModel({ briefing: shown, provider, generatedAt, now }) : null;
  const open = openBriefing ? briefingViewModel({ briefing: openBriefing, provider, generatedAt, now }) : null;
  const anythingOpen = open ? open.needsYou.length + open.stillWaiting.length > 0 : false;
  const itemsById = shown ? Object.fromEntries([...shown.needsAttention, ...shown.outstanding, ...shown.fyi].map((i) => [i.recordId, i])) : {};

  const name = scheduleName(schedule);
  // A paused schedule cannot generate: its generate buttons are off and name the reason.
  const pausedProps = schedule.enabled
    ? {}
    : { "aria-describedby": `briefing-paused-${schedule.id}`, title: PAUSED_HINT };
  const headerButtons = (
    <div className="briefing-header-buttons no-print">
      {!demoMode ? (
        <button
          type="button"
          className="btn btn-secondary"
          aria-label={`${editingSchedule ? "Close settings for " : "Edit schedule for "}${name}`}
          onClick={() => onToggleEditSchedule?.(schedule)}
        >
          {editingSchedule ? "Close settings" : "Edit schedule"}
        </button>
      ) : null}
      <button
        type="button"
        className="btn btn-primary"
        aria-label={`Generate briefing now for ${name}`}
        {...pausedProps}
        disabled={generating || !schedule.enabled}
        onClick={generateNow}
      >
        {generating ? "Generating\u2026" : "Generate now"}
      </button>
    </div>
  );

  const row = (itemView) => {
    const item = itemsById[itemView.recordId] ?? {};
    const kind = closed[itemView.recordId];
    if (kind) {
      return (
        <ClosedActionRow
          key={itemView.recordId}
          item={itemView}
          kind={kind}
          busy={busy.has(itemView.recordId)}
          error={errors[itemView.recordId]}
          onUndo={() => undo(itemView.recordId)}
        />
      );
    }
    const info = accountProviderInfo?.[item.accountId];
    return (
      <ActionItemRow
        key={itemView.recordId}
        item={itemView}
        busy={busy.has(itemView.recordId)}
        error={errors[itemView.recordId]}
        bodyState={bodies[itemView.recordId]}
        messageLink={messageLink({ provider: info?.provider, accountEmail: info?.email, messageId: item.messageId })}
        onReadMessage={() => readMessage(itemView)}
        onOpenLink={onOpenExternal}
        onComplete={() => closeAction("complete", itemView.recordId)}
        onDismiss={() => closeAction("dismiss", itemView.recordId)}
        onExplain={() => setExplanation(itemExplanation(item, recordsById[itemView.recordId]))}
      />
    );
  };

  let body;
  if (stale) {
    body = (
      <div className="briefing-empty">
        {headerButtons}
        <div className="briefing-illustration waiting no-print" aria-hidden="true" />
        <h2>No briefing yet</h2>
        <p>
          Nothing has generated for this run yet. It'll run automatically at the scheduled time, or you can{" "}
          <button type="button" className="link-button" onClick={generateNow} disabled={generating || !schedule.enabled} {...pausedProps}>
            {generating ? "generating\u2026" : "generate it now"}
          </button>
          .
        </p>
        {latestCheckpoint?.kind === "loaded" && latestCheckpoint.checkpoint ? (
          <button type="button" className="btn btn-secondary" onClick={() => onViewStaleCheckpoint?.(latestCheckpoint.checkpoint)}>
            View {formatShortDateTime(latestCheckpoint.checkpoint.generatedAt)}'s briefing
          </button>
        ) : null}
      </div>
    );
  } else if (shown) {
    const accounting = shown.recordAccounting;
    body = (
      <div className="briefing">
        <div className="briefing-head">
          <div>
            <div className="eyebrow">{schedule.label} briefing</div>
            <h2>{briefingTitle(generatedAt)}</h2>
            <p className="muted">{open.generatedLine}</p>
          </div>
          <div className="briefing-head-right">
            {initialCheckpoint ? (
              <button type="button" className="btn btn-secondary" onClick={onClearJump}>
                Back to today
              </button>
            ) : null}
            {headerButtons}
          </div>
        </div>
        <div className="briefing-summary">
          <div className="briefing-illustration orator no-print" aria-hidden="true" />
          <p className="private">
            {summary ?? open.summaryLine}
            {summarizing && !summary ? <span className="summarizing"> Summarizing<span className="dots">...</span></span> : null}
          </p>
        </div>
        {current.origin === "history" && (anythingOpen || accounting?.isPartial) ? (
          <div className="notice">
            {anythingOpen ? (
              <p>
                This briefing's counts are what it reported when it was generated. The items below show their status right now, so
                some may have already been completed or dismissed since.
              </p>
            ) : null}
            {accounting?.isPartial ? <p>{missingRecordsText(accounting)}</p> : null}
          </div>
        ) : null}
        {full.quiet ? (
          <div className="briefing-quiet">
            <h3>All quiet</h3>
            <p>{quietText}</p>
          </div>
        ) : (
          <div className="briefing-columns">
            <div className="briefing-main">
              {full.needsYou.length > 0 ? (
                <section>
                  <BriefingSectionHeader title={briefingSectionTitles.needsYou} count={open.needsYou.length} />
                  <ul className="briefing-items">{full.needsYou.map(row)}</ul>
                </section>
              ) : null}
              {full.stillWaiting.length > 0 ? (
                <section>
                  <BriefingSectionHeader title={briefingSectionTitles.stillWaiting} count={open.stillWaiting.length} />
                  <ul className="briefing-items">{full.stillWaiting.map(row)}</ul>
                </section>
              ) : null}
              {!anythingOpen ? <p className="muted">Nothing needs you or is still waiting right now.</p> : null}
            </div>
            <div className="briefing-side">
              {full.worthKnowing.length > 0 ? (
                <section>
                  <BriefingSectionHeader title={briefingSectionTitles.worthKnowing} count={full.worthKnowing.length} aside />
                  {full.worthKnowing.map((f) => (
                    <div key={f.recordId} className="briefing-card">
                      <div className="private">{f.subject}</div>
                      <div className="muted">
                        <SenderName name={f.senderName} address={f.senderAddress} opener={onOpenExternal} /> {"\u00B7"} {f.receivedLabel}
                      </div>
                      <button
                        type="button"
                        className="link-button"
                        aria-label={`Why is "${f.subject}" from ${f.senderName} here?`}
                        onClick={() => setExplanation(itemExplanation(itemsById[f.recordId], recordsById[f.recordId]))}
                      >
                        Why is this here?
                      </button>
                    </div>
                  ))}
                </section>
              ) : null}
              <section>
                <BriefingSectionHeader title={briefingSectionTitles.handledQuietly} count={full.handledQuietly.total} aside />
                <p>{full.handledQuietly.line}</p>
                {full.handledQuietly.byCategory.length > 0 ? (
                  <ul className="briefing-categories">
                    {full.handledQuietly.byCategory.map((c) => (
                      <li key={c.category}>
                        {c.count} {categoryLabel(c.category)}
                      </li>
                    ))}
                  </ul>
                ) : null}
              </section>
            </div>
          </div>
        )}
        {full.footerLines.map((line, i) => (
          <p key={i} className="briefing-footnote muted small">
            {line}
          </p>
        ))}
      </div>
    );
  } else if (historyError) {
    body = (
      <div>
        {headerButtons}
        <div role="alert" className="alert">
          {historyError.text}{" "}
          <button type="button" className="btn btn-secondary" onClick={() => loadPast(historyError.checkpoint)}>
            Try again
          </button>
        </div>
      </div>
    );
  } else {
    const state = latestCheckpoint ?? { kind: "loading" };
    const pill = scheduleStatusPill(schedule, state, now);
    let detail;
    if (state.kind === "loading") detail = "Checking whether this has generated before\u2026";
    else if (state.kind === "error") detail = "Couldn't check whether this has generated before. Generating now shows you what's waiting either way.";
    else if (state.checkpoint) detail = "Loading this briefing\u2026";
    else detail = "This briefing hasn't generated yet. Generate one now to see what's waiting, or leave it to run at its scheduled time.";
    body = (
      <div className="briefing-empty">
        {headerButtons}
        {state.kind === "loaded" && !state.checkpoint && !loadingHistory ? (
          <div className="briefing-illustration waiting no-print" aria-hidden="true" />
        ) : null}
        <h2>{pill.text}</h2>
        <p>{detail}</p>
        {loadingHistory ? <p className="muted">Loading{"\u2026"}</p> : null}
      </div>
    );
  }

  return (
    <div className="briefing-view">
      {editingSchedule ? editPanel : null}
      {!schedule.enabled ? (
        <p id={`briefing-paused-${schedule.id}`} className="muted">
          {PAUSED_HINT}
        </p>
      ) : null}
      {generateError ? (
        <p role="alert" className="error-line">
          {generateError}
        </p>
      ) : null}
      <div className="visually-hidden" aria-live="polite">
        {briefingAnnouncement(shown)}
      </div>
      {body}
      {readerItem ? (
        <Modal title={readerItem.subject} onClose={() => setReaderItem(null)}>
          <MessageTextPanel
            item={readerItem}
            state={bodies[readerItem.recordId]}
            onOpenLink={onOpenExternal}
            onRetry={() => loadBody(readerItem.recordId)}
          />
        </Modal>
      ) : null}
      {explanation ? (
        <BriefingItemDetail
          explanation={explanation}
          onClose={() => setExplanation(null)}
          accountAliases={accountAliases}
          accountProviderInfo={accountProviderInfo}
          onOpenExternal={onOpenExternal}
        />
      ) : null}
    </div>
  );
}
