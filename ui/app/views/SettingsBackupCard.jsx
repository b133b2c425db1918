// Export and import of the settings backup, shown in the footer.
import { useRef, useState } from "react";
import { invoke, invokeOptional } from "../native.js";
import {
  BACKUP_FILE_NAME,
  BackupImportError,
  IMPORT_ERRORS,
  RestoreIncompleteError,
  applySettingsBackup,
  backupSummary,
  collectSettingsBackup,
  parseSettingsBackup,
  restoreAccountPrefs,
  serializeBackup,
} from "../backup.js";
import { trackEvent } from "../neighbours.js";
import { addDiagnostic, setDiagnosticsEnabled } from "../diagnostics.js";
import { errorText } from "../errors.js";
import { ConfirmDialog } from "../components/ConfirmDialog.jsx";
import { DownloadError, saveDownload } from "../download.js";
import { Icon } from "../components/Icons.jsx";

export function SettingsBackupCard({ variant = "footer", reload = () => window.location.reload() }) {
  const [status, setStatus] = useState(null); // {kind: "success"|"error", text}
  const [pending, setPending] = useState(null); // {backup, summary}
  const [restoring, setRestoring] = useState(false);
  const fileRef = useRef(null);

  const exportSettings = async () => {
    setStatus(null);
    let backup;
    let written;
    try {
      const [accounts, contacts] = await Promise.all([
        invoke("get_accounts"),
        // Without the contacts area the backup carries the default contact state.
        invokeOptional("contacts_load_cached", {}, null),
      ]);
      backup = collectSettingsBackup(accounts ?? [], contacts?.prefs?.defaultContactState, new Date());
      // Said saved only once the file is on disk, under the name it really got.
      written = await saveDownload(serializeBackup(backup), BACKUP_FILE_NAME, "application/json");
    } catch (e) {
      console.error("settings backup export failed:", e);
      setStatus({
        kind: "error",
        text: !(e instanceof DownloadError)
          ? "Could not build the backup file."
          : e.unconfirmed
            ? e.message
            : `Could not save the backup to Downloads: ${e.message}`,
      });
      return;
    }
    setStatus({ kind: "success", text: `Saved to Downloads as ${written}.` });
    trackEvent("settings_backup_exported", {
      include_api_key: false,
      custom_rule_count: backup.customRules.length,
      account_pref_count: backup.accountPrefs.length,
    });
  };

  const chooseFile = () => {
    setStatus(null);
    fileRef.current?.click();
  };

  const onFileChosen = async (e) => {
    const input = e.target;
    const file = input.files?.[0];
    input.value = ""; // the same file can be chosen again
    if (!file) return;
    setStatus(null);
    let text;
    try {
      text = await file.text();
    } catch {
      setStatus({ kind: "error", text: IMPORT_ERRORS.unreadable });
      return;
    }
    try {
      const backup = parseSettingsBackup(text);
      setPending({ backup, summary: backupSummary(backup) });
    } catch (err) {
      setStatus({ kind: "error", text: err instanceof BackupImportError ? err.message : IMPORT_ERRORS.unreadable });
    }
  };

  const restore = async () => {
    if (!pending || restoring) return;
    setRestoring(true);
    const { backup } = pending;
    try {
      applySettingsBackup(backup);
      const applied = await restoreAccountPrefs(backup);
      trackEvent("settings_backup_restored", {
        include_api_key: false,
        custom_rule_count: backup.customRules.length,
        account_prefs_applied: applied,
        account_prefs_in_file: backup.accountPrefs.length,
      });
      reload();
    } catch (err) {
      console.error("settings restore failed:", err);
      // The status points to Diagnostics: the entry is there, and so is the tab.
      if (!(err instanceof RestoreIncompleteError)) {
        addDiagnostic({ kind: "other", status: "error", title: "Settings restore failed", detail: errorText(err) });
      }
      setDiagnosticsEnabled(true);
      const detail = err instanceof RestoreIncompleteError ? ` Not restored: ${err.failures.join("; ")}.` : "";
      setStatus({ kind: "error", text: `Restore failed partway through. Check the Diagnostics tab and try again.${detail}` });
      setPending(null);
      setRestoring(false);
    }
  };

  return (
    <div className={`backup-card backup-${variant}`} data-testid="settings-backup">
      <span className="backup-label">Backup &amp; Restore</span>
      <button type="button" className="btn btn-secondary btn-sm" onClick={exportSettings}>
        <Icon name="download" /> Export settings
      </button>
      <button type="button" className="btn btn-secondary btn-sm" onClick={chooseFile}>
        <Icon name="upload" /> Import settings…
      </button>
      <input
        ref={fileRef}
        type="file"
        accept="application/json,.json"
        className="visually-hidden"
        tabIndex={-1}
        aria-hidden="true"
        data-testid="settings-import-input"
        onChange={onFileChosen}
      />
      {status ? (
        <span className={`backup-status text-${status.kind === "success" ? "success" : "danger"}`} role="status">
          {status.text}
        </span>
      ) : null}
      <ConfirmDialog
        open={!!pending}
        title="Replace this install's settings?"
        description="This overwrites the rules, settings, and preferences in this installation with the contents of the backup. Tovrand will reload when it finishes."
        confirmLabel={restoring ? "Restoring…" : "Restore settings"}
        cancelLabel="Cancel"
        busy={restoring}
        onCancel={() => {
          if (!restoring) setPending(null);
        }}
        onConfirm={restore}
      >
        {pending ? (
          <>
            <dl className="backup-summary">
              {pending.summary.map(([label, value]) => (
                <div key={label} className="backup-summary-row">
                  <dt>{label}</dt>
                  <dd>{value}</dd>
                </div>
              ))}
            </dl>
            <p className="confirm-note">
              Account preferences are matched by email address. Any account in the backup that is not connected here
              is skipped. Your current API key is left as it is.
            </p>
          </>
        ) : null}
      </ConfirmDialog>
    </div>
  );
}
