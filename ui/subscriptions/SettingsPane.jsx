// The Settings tab: automatic unsubscribing, what happens to the email afterwards or when
// the attempt fails, and the per-account overrides.
import { useRef, useState } from "react";
import { invoke } from "../app/native.js";
import { Icon } from "../app/components/Icons.jsx";
import { errorText } from "../app/errors.js";

const AFTER_CHOICES = [
  ["none", "None"], ["archive", "Archive"], ["trash", "Trash"], ["move_to_folder", "Move"], ["quarantine", "Quarantine"], ["label", "Label"],
];

function Switch({ checked, onChange, label, faded }) {
  return (
    <input type="checkbox" role="switch" aria-label={label} className={`subs-switch${faded ? " is-faded" : ""}`} checked={!!checked} onChange={onChange} />
  );
}

export function SettingsPane({ settings, accounts, onChangeSettings }) {
  const folderRef = useRef(null);
  // Why the last per-account override was refused (the switch then stays as it was).
  const [overrideError, setOverrideError] = useState(null);
  const s = settings ?? {};
  const global = !!s.autoUnsubscribeByDefault;
  const post = s.postUnsubscribeAction && s.postUnsubscribeAction !== "none" ? s.postUnsubscribeAction : "none";
  const list = Array.isArray(accounts) ? accounts : [];
  const offerLabel = list.length === 0 || list.some((a) => a.provider !== "icloud");
  const choosePost = (value) => {
    onChangeSettings({ postUnsubscribeAction: value === "none" ? null : value, postUnsubscribeFolder: null });
    if (value === "move_to_folder" || value === "label") setTimeout(() => folderRef.current?.focus(), 0);
  };
  const setOverride = (account, value) => {
    setOverrideError(null);
    invoke("update_account_preferences", { id: account.id, autoUnsubscribeEnabled: value }).catch((e) => {
      console.error("update_account_preferences failed:", e);
      setOverrideError(`Could not change auto-unsubscribe for ${account.email}: ${errorText(e)}`);
    });
  };
  return (
    <div className="subs-pane">
      <section className="card subs-card">
        <div className="subs-card-head">
          <div>
            <h3>
              Auto-unsubscribe from mailing lists {global ? <Icon name="bolt" className="subs-bolt" /> : null}
            </h3>
            <p className="scan-muted">When Tovrand detects an unsubscribe link, it will try to open it and complete the unsubscribe flow automatically.</p>
          </div>
          <Switch checked={global} label="Auto-unsubscribe from mailing lists" onChange={() => onChangeSettings({ autoUnsubscribeByDefault: !global })} />
        </div>
      </section>
      <section className="card subs-card">
        <h3>After unsubscribe</h3>
        <p className="scan-muted">Action to apply to the email after a successful unsubscribe. Set to None to leave the email as-is.</p>
        <div className="subs-choices" role="radiogroup" aria-label="After unsubscribe">
          {AFTER_CHOICES.filter(([v]) => v !== "label" || offerLabel).map(([v, label]) => (
            <button key={v} type="button" role="radio" aria-checked={post === v} className={`btn btn-sm ${post === v ? "btn-primary" : "btn-secondary"}`} onClick={() => choosePost(v)}>
              {label}
            </button>
          ))}
        </div>
        {post === "move_to_folder" || post === "label" ? (
          <input
            ref={folderRef}
            className="subs-folder"
            type="text"
            aria-label={post === "label" ? "Label/Category name" : "Folder name"}
            placeholder={post === "label" ? "Label/Category name..." : "Folder name..."}
            value={s.postUnsubscribeFolder ?? ""}
            onChange={(e) => onChangeSettings({ postUnsubscribeFolder: e.target.value })}
          />
        ) : null}
      </section>
      <section className="card subs-card">
        <h3>If an unsubscribe attempt fails</h3>
        <p className="scan-muted">
          Tovrand only attempts auto-unsubscribe when a matched rule cleared its confidence threshold. If the attempt itself still fails (the link couldn't be selected, or the browser flow failed), this controls what happens to the email. Defaults to leaving it in place. The built-in Newsletter and Marketing rules are disabled by default, so auto-unsubscribe for those categories needs the rule enabled in the Rules tab first.
        </p>
        <div className="subs-choices" role="radiogroup" aria-label="If an unsubscribe attempt fails">
          {[["leave", "Leave it"], ["trash", "Trash it"]].map(([v, label]) => {
            const on = (s.unsubscribeFailureAction === "trash" ? "trash" : "leave") === v;
            return (
              <button key={v} type="button" role="radio" aria-checked={on} className={`btn btn-sm ${on ? "btn-primary" : "btn-secondary"}`} onClick={() => onChangeSettings({ unsubscribeFailureAction: v })}>
                {label}
              </button>
            );
          })}
        </div>
      </section>
      {list.length > 0 ? (
        <section className="card subs-card">
          <h3>Per-account overrides</h3>
          <p className="scan-muted">Override the global setting for individual accounts.</p>
          {overrideError ? (
            <p className="scan-error" role="alert">
              {overrideError}
            </p>
          ) : null}
          <ul className="subs-overrides">
            {list.map((a) => {
              const own = typeof a.autoUnsubscribeEnabled === "boolean";
              const effective = own ? a.autoUnsubscribeEnabled : global;
              return (
                <li key={a.id} className="subs-override-row">
                  <div>
                    <div className="private">{a.email}</div>
                    <div className="scan-muted">{own ? "Overriding global setting" : "Using global default"}</div>
                  </div>
                  {own ? (
                    <button type="button" className="link-button" onClick={() => setOverride(a, null)}>
                      Use global
                    </button>
                  ) : null}
                  <Switch checked={effective} faded={!own} label={`Auto-unsubscribe for ${a.email}`} onChange={() => setOverride(a, !effective)} />
                </li>
              );
            })}
          </ul>
        </section>
      ) : null}
    </div>
  );
}
