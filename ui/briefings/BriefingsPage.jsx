// The Briefings tab: create schedules from four starting points, switch between them, edit,
// pause, resume and delete them, opt one in to a tray status, and read each schedule's
// briefing.
import { useCallback, useEffect, useRef, useState } from "react";
import { ConfirmDialog } from "../app/components/ConfirmDialog.jsx";
import { openUrl } from "../app/open-url.js";
import { pushEscapeLayer } from "../app/components/layers.js";
import {
  createBriefingSchedule,
  deleteBriefingSchedule,
  formatScheduleTime,
  listBriefingSchedules,
  updateBriefingSchedule,
} from "./helpers.js";
import { refreshBriefingScheduleGate } from "./generate.js";
import { clearTrayBriefingStatus, latestBriefingCheckpoint } from "./native.js";
import { mostRecentlyDueSchedule } from "./scheduler.js";
import {
  briefingSuggestions,
  buildNewBriefingSchedule,
  buildSchedulePatch,
  canCreateFromSuggestion,
  canSaveScheduleEdit,
  initialSuggestionDrafts,
  patchChangesEnabled,
  pausePatch,
  scheduleActivityText,
  scheduleCountText,
  scheduleDeleteErrorText,
  scheduleDeletedText,
  scheduleSaveErrorText,
  scheduleSummary,
  scheduleToDraft,
  sortSchedulesByTimeOfDay,
  suggestionDisplayName,
  trayStatusPatch,
} from "./schedules.js";
import { BriefingView } from "./BriefingView.jsx";
import { BriefingCalendar } from "./BriefingCalendar.jsx";
import { demoLatestCheckpoint, demoSchedules } from "./demo.js";
import { loadEarliestCheckpointMs } from "./calendar.js";
import { todayOccurrenceKey } from "./scheduler.js";
import { formatShortDateTime } from "./wording.js";

const scheduleTitle = (s) => `${s.label} at ${formatScheduleTime(s.hour, s.minute)}`;

function clearTray(id) {
  clearTrayBriefingStatus(id).catch((e) => console.error("Failed to clear tray briefing status:", e));
}

export function BriefingsHeader({ trailing = null }) {
  return (
    <header className="briefings-header no-print">
      <div>
        <h1>Briefings</h1>
        <p className="muted">
          Tovrand works silently by default. A briefing is the exception: a summary, on your schedule, of what needs your
          attention and what you still owe someone.
        </p>
      </div>
      {trailing}
    </header>
  );
}

export function ScheduleTab({ schedule, selected, onSelect }) {
  const time = formatScheduleTime(schedule.hour, schedule.minute);
  return (
    <button
      type="button"
      role="tab"
      aria-selected={selected}
      aria-label={`${schedule.label} at ${time}`}
      className={selected ? "schedule-tab selected" : "schedule-tab"}
      onClick={() => onSelect(schedule.id)}
    >
      <span className="schedule-tab-time">{time}</span>{" "}
      <span className="schedule-tab-name private" title={schedule.label}>
        {schedule.label}
      </span>
    </button>
  );
}

export function BriefingSuggestionCard({ suggestion, draft, onChangeName, onChangeTime, onCreate, creating }) {
  const shown = suggestionDisplayName(suggestion);
  return (
    <div className="suggestion-card">
      <label htmlFor={`briefing-suggestion-name-${suggestion.id}`}>Name</label>
      <input
        id={`briefing-suggestion-name-${suggestion.id}`}
        type="text"
        aria-label={`${shown} briefing name`}
        placeholder={suggestion.namePlaceholder}
        value={draft.name}
        onChange={(e) => onChangeName(suggestion.id, e.target.value)}
      />
      <p className="muted">{suggestion.description}</p>
      <label htmlFor={`briefing-suggestion-time-${suggestion.id}`}>At</label>
      <input
        id={`briefing-suggestion-time-${suggestion.id}`}
        type="time"
        aria-label={`${shown} briefing time`}
        value={draft.time}
        onChange={(e) => onChangeTime(suggestion.id, e.target.value)}
      />
      <button
        type="button"
        className={suggestion.style === "primary" ? "btn btn-primary" : "btn btn-secondary"}
        aria-label={`Create ${shown} briefing`}
        disabled={!canCreateFromSuggestion(suggestion, draft.name, draft.time) || creating}
        onClick={() => onCreate(suggestion)}
      >
        Create briefing
      </button>
    </div>
  );
}

export function BriefingSuggestionsPanel({ heading, sub, drafts, onChangeName, onChangeTime, onCreate, creatingId, onCancel }) {
  return (
    <div className="card suggestions-panel">
      <div className="suggestions-head">
        <div>
          <h2>{heading}</h2>
          <p className="muted">{sub}</p>
        </div>
        {onCancel ? (
          <button type="button" className="btn btn-secondary" onClick={onCancel}>
            Cancel
          </button>
        ) : null}
      </div>
      <div className="suggestions-grid" style={{ display: "grid", gridTemplateColumns: "repeat(auto-fit, minmax(210px, 1fr))", gap: "12px" }}>
        {briefingSuggestions.map((s) => (
          <BriefingSuggestionCard
            key={s.id}
            suggestion={s}
            draft={drafts[s.id]}
            onChangeName={onChangeName}
            onChangeTime={onChangeTime}
            onCreate={onCreate}
            creating={creatingId === s.id}
          />
        ))}
      </div>
      <p className="info-box">
        Briefings are generated on your machine from mail Tovrand has already processed. Your times are local, so 7:30 means 7:30
        wherever you are, and a briefing generates on its own at that time as long as Tovrand is running. You can also generate
        one yourself any time by selecting its card and pressing Generate now.
      </p>
    </div>
  );
}

export function ScheduleEditor({ schedule, draft, busy, error, onChangeDraftName, onChangeDraftTime, onSave, onCancel, onTogglePause, onToggleTray, onRequestDelete }) {
  const title = scheduleTitle(schedule);
  const id = schedule.id;
  return (
    <div className="card schedule-editor">
      <div className="editor-fields">
        <label htmlFor={`briefing-edit-name-${id}`}>Name</label>
        <input
          id={`briefing-edit-name-${id}`}
          type="text"
          aria-label={`${title} briefing name`}
          value={draft.name}
          disabled={busy}
          onChange={(e) => onChangeDraftName(e.target.value)}
        />
        <label htmlFor={`briefing-edit-time-${id}`}>At</label>
        <input
          id={`briefing-edit-time-${id}`}
          type="time"
          aria-label={`${title} briefing time`}
          value={draft.time}
          disabled={busy}
          onChange={(e) => onChangeDraftTime(e.target.value)}
        />
      </div>
      <div className="editor-tray">
        <input
          id={`briefing-edit-tray-${id}`}
          type="checkbox"
          checked={schedule.trayStatusEnabled === true}
          disabled={busy}
          aria-describedby={`briefing-edit-tray-description-${id}`}
          onChange={(e) => onToggleTray(e.target.checked)}
        />
        <label htmlFor={`briefing-edit-tray-${id}`}>Show status in the tray</label>
        <p id={`briefing-edit-tray-description-${id}`} className="muted small">
          Opt-in. When this briefing generates on schedule, its name and how many items need attention appear as a tray menu item;
          clicking it opens Tovrand on this tab.
        </p>
      </div>
      <div className="editor-buttons">
        <button
          type="button"
          className="btn btn-primary"
          aria-label={`Save changes to ${title}`}
          disabled={busy || !canSaveScheduleEdit(schedule, draft.name, draft.time)}
          onClick={onSave}
        >
          Save
        </button>
        <button type="button" className="btn btn-secondary" aria-label={`Close the editor for ${title} without saving`} disabled={busy} onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="btn btn-secondary" aria-label={`${schedule.enabled ? "Pause" : "Resume"} ${title}`} disabled={busy} onClick={onTogglePause}>
          {schedule.enabled ? "Pause" : "Resume"}
        </button>
        <button type="button" className="btn btn-danger" aria-label={`Delete ${title}`} disabled={busy} onClick={onRequestDelete}>
          Delete
        </button>
      </div>
      {error ? (
        <p role="alert" className="error-line">
          {error}
        </p>
      ) : null}
    </div>
  );
}

export function BriefingsDiscoveryCard({ schedules, loadFailed, onNavigateToBriefings }) {
  if (!Array.isArray(schedules) && !loadFailed) return null;
  const summary = loadFailed ? { kind: "empty" } : scheduleSummary(schedules);
  if (summary.kind === "empty") {
    return (
      <div className="card briefings-discovery">
        <h2>Briefings</h2>
        <p>
          Briefings turn the email Tovrand already processes into a scheduled summary: what needs attention, what's still open, and
          what Tovrand handled quietly. They're entirely optional, nothing generates until you create one, and creating one doesn't
          turn on any alerts or notifications.
        </p>
        <button type="button" className="btn btn-primary" onClick={onNavigateToBriefings}>
          Set up a briefing
        </button>
      </div>
    );
  }
  return (
    <div className="card briefings-discovery">
      <h2>{scheduleCountText(summary.count)}</h2>
      <p>{scheduleActivityText(summary.anyEnabled)}</p>
      <button type="button" className="link-button" onClick={onNavigateToBriefings}>
        Manage briefings
      </button>
    </div>
  );
}

export function BriefingsPage({
  focusRequest = null,
  generatedSignal = null,
  provider = "anthropic",
  modelConfig,
  accountAliases,
  accountProviderInfo,
  demoMode = false,
}) {
  const [schedules, setSchedules] = useState(null);
  const [loadError, setLoadError] = useState(null);
  const [latest, setLatest] = useState({});
  const [selectedId, setSelectedId] = useState(null);
  const [addOpen, setAddOpen] = useState(false);
  const [drafts, setDrafts] = useState(initialSuggestionDrafts);
  const [creatingId, setCreatingId] = useState(null);
  const [createError, setCreateError] = useState(null);
  const [status, setStatus] = useState(null);
  const [editor, setEditor] = useState(null); // {id, draft}
  const [busyIds, setBusyIds] = useState(() => new Set());
  const [scheduleErrors, setScheduleErrors] = useState({});
  const [confirmDelete, setConfirmDelete] = useState(null);
  const [deleting, setDeleting] = useState(false);
  const [jump, setJump] = useState(null);
  const [earliestMs, setEarliestMs] = useState(null);
  const mounted = useRef(true);
  const idsKey = useRef(null);
  const seenFocus = useRef(null);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const load = useCallback(() => {
    setLoadError(null);
    if (demoMode) {
      setSchedules([...demoSchedules]);
      return;
    }
    listBriefingSchedules()
      .then((list) => {
        if (mounted.current) setSchedules(Array.isArray(list) ? list : []);
      })
      .catch((e) => {
        console.error("Failed to load briefing schedules:", e);
        if (mounted.current) setLoadError("Couldn't load your briefings.");
      });
  }, [demoMode]);
  useEffect(load, [load]);

  const reloadLatest = useCallback((id, refresh = false) => {
    (demoMode ? demoLatestCheckpoint(id) : latestBriefingCheckpoint(id))
      .then((checkpoint) => {
        if (mounted.current) setLatest((l) => ({ ...l, [id]: { kind: "loaded", checkpoint } }));
      })
      .catch((e) => {
        console.error(refresh ? "Failed to refresh latest briefing checkpoint:" : "Failed to load latest briefing checkpoint:", e);
        if (mounted.current) setLatest((l) => ({ ...l, [id]: { kind: "error" } }));
      });
  }, [demoMode]);

  // Latest checkpoints and the selection follow the set of schedule ids.
  const ids = schedules ? schedules.map((s) => s.id).join(",") : null;
  useEffect(() => {
    if (schedules === null) return;
    const changed = idsKey.current !== ids;
    idsKey.current = ids;
    const focusNew = focusRequest && focusRequest.nonce !== seenFocus.current;
    if (changed && schedules.length > 0) {
      setLatest((prev) => Object.fromEntries(schedules.map((s) => [s.id, prev[s.id] ?? { kind: "loading" }])));
      for (const s of schedules) reloadLatest(s.id);
    }
    if (!changed && !focusNew) return;
    if (focusNew) seenFocus.current = focusRequest.nonce;
    setSelectedId((current) => {
      if (schedules.length === 0) return null;
      if (focusNew && schedules.some((s) => s.id === focusRequest.scheduleId)) return focusRequest.scheduleId;
      if (current && schedules.some((s) => s.id === current)) return current;
      return mostRecentlyDueSchedule(schedules, Date.now()) ?? schedules[0].id;
    });
  }, [ids, schedules, focusRequest, reloadLatest]);

  const nonEmpty = (schedules?.length ?? 0) > 0;
  useEffect(() => {
    if (!nonEmpty || demoMode) return;
    loadEarliestCheckpointMs()
      .then((ms) => {
        if (mounted.current) setEarliestMs(ms);
      })
      .catch((e) => {
        console.error("Failed to load the earliest briefing checkpoint:", e);
        if (mounted.current) setEarliestMs(null);
      });
  }, [nonEmpty, demoMode]);

  useEffect(() => {
    if (!generatedSignal || !schedules) return;
    for (const id of generatedSignal.scheduleIds ?? []) if (schedules.some((s) => s.id === id)) reloadLatest(id, true);
    // Only a new signal reloads.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [generatedSignal]);

  // Escape closes the editor, except while deleting is asked or a change is saving.
  const editorRef = useRef(null);
  editorRef.current = () => {
    if (confirmDelete || (editor && busyIds.has(editor.id))) return;
    setScheduleErrors((e) => ({ ...e, [editor?.id]: null }));
    setEditor(null);
  };
  useEffect(() => {
    if (!editor) return undefined;
    return pushEscapeLayer(editorRef);
  }, [editor]);

  const create = async (suggestion) => {
    const draft = drafts[suggestion.id];
    const schedule = buildNewBriefingSchedule(suggestion, draft.name, draft.time);
    if (!schedule) return;
    setCreatingId(suggestion.id);
    setCreateError(null);
    try {
      const created = await createBriefingSchedule(schedule);
      setSchedules((list) => [...(list ?? []), created]);
      setDrafts((d) => ({ ...d, [suggestion.id]: initialSuggestionDrafts()[suggestion.id] }));
      setAddOpen(false);
      setStatus(null);
      setSelectedId(created.id);
      refreshBriefingScheduleGate();
    } catch (e) {
      console.error("Failed to create briefing schedule:", e);
      setCreateError("Couldn't create that briefing. Try again.");
    } finally {
      setCreatingId(null);
    }
  };

  const setBusy = (id, on) =>
    setBusyIds((s) => {
      const next = new Set(s);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });

  const applyScheduleChange = async (schedule, patch, followUp) => {
    if (!patch) return;
    setBusy(schedule.id, true);
    setScheduleErrors((e) => ({ ...e, [schedule.id]: null }));
    try {
      const updated = await updateBriefingSchedule(patch);
      setSchedules((list) => list.map((s) => (s.id === schedule.id ? updated : s)));
      followUp?.();
      if (patchChangesEnabled(patch)) refreshBriefingScheduleGate();
    } catch (e) {
      console.error("Failed to update briefing schedule:", e);
      setScheduleErrors((errs) => ({ ...errs, [schedule.id]: scheduleSaveErrorText(e) }));
    } finally {
      setBusy(schedule.id, false);
    }
  };

  const remove = async (schedule) => {
    setDeleting(true);
    try {
      const removed = await deleteBriefingSchedule(schedule.id);
      const remaining = (schedules ?? []).filter((s) => s.id !== schedule.id);
      setSchedules(remaining);
      if (editor?.id === schedule.id) setEditor(null);
      if (selectedId === schedule.id) {
        setSelectedId(remaining[0]?.id ?? null);
        setStatus(remaining.length > 0 ? scheduleDeletedText() : null);
      }
      setScheduleErrors((e) => ({ ...e, [schedule.id]: null }));
      setConfirmDelete(null);
      if (removed === true) {
        refreshBriefingScheduleGate();
        clearTray(schedule.id);
      }
    } catch (e) {
      console.error("Failed to delete briefing schedule:", e);
      setConfirmDelete(null);
      setScheduleErrors((errs) => ({ ...errs, [schedule.id]: scheduleDeleteErrorText() }));
    } finally {
      setDeleting(false);
    }
  };

  const selectTab = (id) => {
    if (id === selectedId) return;
    setSelectedId(id);
    setStatus(null);
    setEditor(null);
    setJump(null);
  };

  const chooseRun = (checkpoint) => {
    if (checkpoint.scheduleId !== selectedId) {
      setSelectedId(checkpoint.scheduleId);
      setEditor(null);
      setStatus(null);
    }
    setJump({ checkpoint, nonce: Date.now() });
  };

  const openExternal = (href) => {
    openUrl(href).catch((e) => console.error("Failed to open link:", e));
  };

  const selected = schedules?.find((s) => s.id === selectedId) ?? null;
  const hasSchedules = (schedules?.length ?? 0) > 0;

  let editPanel = null;
  if (selected && editor?.id === selected.id) {
    editPanel = (
      <ScheduleEditor
        schedule={selected}
        draft={editor.draft}
        busy={busyIds.has(selected.id)}
        error={scheduleErrors[selected.id]}
        onChangeDraftName={(name) => setEditor((ed) => ({ ...ed, draft: { ...ed.draft, name } }))}
        onChangeDraftTime={(time) => setEditor((ed) => ({ ...ed, draft: { ...ed.draft, time } }))}
        onSave={() => applyScheduleChange(selected, buildSchedulePatch(selected, editor.draft.name, editor.draft.time), () => setEditor(null))}
        onCancel={() => setEditor(null)}
        onTogglePause={() =>
          applyScheduleChange(selected, pausePatch(selected), () => {
            if (selected.enabled && selected.trayStatusEnabled) clearTray(selected.id);
          })
        }
        onToggleTray={(on) =>
          applyScheduleChange(selected, trayStatusPatch(selected, on), () => {
            if (!on) clearTray(selected.id);
          })
        }
        onRequestDelete={() => setConfirmDelete(selected)}
      />
    );
  }

  const toggleEditor = (schedule) => {
    setScheduleErrors((e) => ({ ...e, [schedule.id]: null }));
    setEditor((ed) => (ed?.id === schedule.id ? null : { id: schedule.id, draft: scheduleToDraft(schedule) }));
  };

  const jumpForSelected = jump && selected && jump.checkpoint.scheduleId === selected.id ? jump : null;
  let shownCheckpoint = jumpForSelected?.checkpoint ?? null;
  if (!shownCheckpoint && selected) {
    const state = latest[selected.id];
    const cp = state?.kind === "loaded" ? state.checkpoint : null;
    if (cp && cp.occurrenceKey === todayOccurrenceKey(selected, Date.now())) shownCheckpoint = cp;
  }
  const currentRunLabel = shownCheckpoint ? formatShortDateTime(shownCheckpoint.generatedAt) : "No briefing yet";

  return (
    <div className="briefings-page" style={{ overflowY: "auto" }}>
      <BriefingsHeader
        trailing={
          !demoMode && hasSchedules ? (
            <BriefingCalendar
              scheduleLabelsById={Object.fromEntries(schedules.map((s) => [s.id, s.label]))}
              earliestKnownMs={earliestMs}
              currentRunLabel={currentRunLabel}
              onSelectRun={chooseRun}
            />
          ) : null
        }
      />
      {schedules === null ? (
        loadError ? (
          <div role="alert" className="alert">
            {loadError}{" "}
            <button type="button" className="btn btn-secondary" onClick={load}>
              Try again
            </button>
          </div>
        ) : (
          <p className="muted">Loading briefings{"\u2026"}</p>
        )
      ) : null}
      {createError ? (
        <p role="alert" className="error-line">
          {createError}
        </p>
      ) : null}
      {hasSchedules ? (
        <div role="tablist" aria-label="Your briefings" className="schedule-tabs no-print">
          {sortSchedulesByTimeOfDay(schedules).map((s) => (
            <ScheduleTab key={s.id} schedule={s} selected={s.id === selectedId && !addOpen} onSelect={selectTab} />
          ))}
          {!addOpen && !demoMode ? (
            <button type="button" className="btn btn-secondary" aria-label="Add another briefing" onClick={() => setAddOpen(true)}>
              + Add
            </button>
          ) : null}
        </div>
      ) : null}
      {status ? (
        <p role="status" className="status-line">
          {status}
        </p>
      ) : null}
      {schedules !== null && (!hasSchedules || addOpen) ? (
        <BriefingSuggestionsPanel
          heading={hasSchedules ? "Add a briefing" : "You don't have any briefings yet"}
          sub={
            hasSchedules
              ? "Pick another starting point below, or set your own time."
              : "Pick a starting point below, or set your own time. Nothing runs until you create it."
          }
          drafts={drafts}
          onChangeName={(id, name) => setDrafts((d) => ({ ...d, [id]: { ...d[id], name } }))}
          onChangeTime={(id, time) => setDrafts((d) => ({ ...d, [id]: { ...d[id], time } }))}
          onCreate={create}
          creatingId={creatingId}
          onCancel={hasSchedules ? () => setAddOpen(false) : null}
        />
      ) : null}
      {selected && !addOpen ? (
        <BriefingView
          key={`${selected.id}:${jumpForSelected ? jumpForSelected.nonce : "latest"}`}
          schedule={selected}
          latestCheckpoint={latest[selected.id] ?? { kind: "loading" }}
          initialCheckpoint={jumpForSelected?.checkpoint ?? null}
          provider={provider}
          modelConfig={modelConfig}
          accountAliases={accountAliases}
          accountProviderInfo={accountProviderInfo}
          demoMode={demoMode}
          editingSchedule={editor?.id === selected.id}
          onToggleEditSchedule={toggleEditor}
          onGenerated={() => reloadLatest(selected.id, true)}
          onViewStaleCheckpoint={chooseRun}
          onClearJump={() => setJump(null)}
          onOpenExternal={openExternal}
          editPanel={editPanel}
        />
      ) : null}
      {(schedules ?? [])
        .filter((s) => s.id !== selectedId && scheduleErrors[s.id])
        .map((s) => (
          <p key={s.id} role="alert" className="error-line">
            {scheduleErrors[s.id]}
          </p>
        ))}
      <ConfirmDialog
        open={!!confirmDelete}
        title={confirmDelete ? `Delete "${confirmDelete.label}"?` : "Delete briefing?"}
        description="This can't be undone. Your other briefings are unaffected."
        confirmLabel={deleting ? "Deleting\u2026" : "Delete"}
        cancelLabel="Cancel"
        busy={deleting}
        onConfirm={() => confirmDelete && remove(confirmDelete)}
        onCancel={() => setConfirmDelete(null)}
      />
    </div>
  );
}
