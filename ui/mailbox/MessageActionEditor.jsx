// The actions for one message, chosen by hand from an explain dialog: the triage area's
// action editor (action and folder or label) with the mark-as-read choice and, where the
// plan holds one, the unsubscribe. Only this message is affected; no rule changes.
import { useState } from "react";
import { serviceFor } from "../app/plugins.js";
import { needsFolder } from "../mail/rule-action.js";


// An edit that leaves nothing to do is not offered: keeping a message is its own button.
export function editLeavesWork(edit, isRead) {
  if (needsFolder(edit.action) && !String(edit.folder ?? "").trim()) return false;
  return !!edit.action || (!!edit.markAsRead && !isRead) || !!edit.unsubscribe;
}

export function MessageActionEditor({ initial, isRead, withUnsubscribe, labelsSupported, title, submitLabel, busy, error, onSubmit, onCancel }) {
  const ActionEditor = serviceFor("triage")?.RuleActionEditor;
  const [edit, setEdit] = useState(() => ({
    action: initial?.action ?? null,
    folder: needsFolder(initial?.action) ? (initial?.folder ?? "") : undefined,
    markAsRead: !!initial?.markAsRead,
    unsubscribe: !!initial?.unsubscribe,
  }));
  if (!ActionEditor) return null;
  const ready = editLeavesWork(edit, isRead) && !busy;
  return (
    <section className="card message-action-editor" aria-label={title}>
      <h3>{title}</h3>
      <ActionEditor
        action={edit.action}
        folder={edit.folder}
        labelsSupported={labelsSupported}
        onChange={(next) => setEdit((e) => ({ ...e, action: next.action, folder: next.folder }))}
      />
      <label className="checkbox-line">
        <input type="checkbox" checked={edit.markAsRead} onChange={(e) => setEdit((x) => ({ ...x, markAsRead: e.target.checked }))} /> Mark as read
      </label>
      {withUnsubscribe ? (
        <label className="checkbox-line">
          <input type="checkbox" checked={edit.unsubscribe} onChange={(e) => setEdit((x) => ({ ...x, unsubscribe: e.target.checked }))} /> Unsubscribe
        </label>
      ) : null}
      {error ? <p className="text-danger">{error}</p> : null}
      <div className="message-action-buttons">
        <button type="button" className="btn btn-primary" disabled={!ready} onClick={() => onSubmit?.({ ...edit, folder: needsFolder(edit.action) ? String(edit.folder ?? "").trim() : undefined })}>
          {submitLabel}
        </button>
        <button type="button" className="btn btn-secondary" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </section>
  );
}
