// The root view's native half: the state that comes from the native side (accounts,
// aliases, the update offer, contacts), the commands run at start, the native events,
// and the page's own background duties (mark-as-read sweep, wake, network).
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, invokeOptional, listen } from "./native.js";
import { addDiagnostic, getDiagnostics } from "./diagnostics.js";
import { isPlainObject } from "./storage.js";
import {
  isEnabledAccount,
  removeAccount,
  replaceAccount,
  runMode,
  setAccountStatus,
  upsertAccount,
} from "./page-state.js";
import {
  accountAddedDiagnostic,
  accountRemovedDiagnostic,
  catchupDiagnostic,
  contactsSyncDiagnostic,
  contactsSyncReducer,
  initialContactsSync,
  mailActionDiagnostic,
  pollDiagnostic,
  resumedDiagnostic,
  statusDiagnostic,
  sweepDiagnostic,
} from "./native-events.js";
import { trackFilteringEnabled } from "./neighbours.js";

export const SWEEP_INTERVAL_MS = 60000;
export const SWEEP_MIN_GAP_MS = 5000;

const CONTACT_EVENTS = [
  "contacts:sync_started",
  "contacts:sync_queue_appended",
  "contacts:sync_account_started",
  "contacts:sync_account_progress",
  "contacts:sync_account_completed",
  "contacts:sync_completed",
  "contacts:sync_canceled",
];

// The events the root view listens to, in the order it subscribes.
export const ROOT_EVENTS = [
  ...CONTACT_EVENTS,
  "account:added",
  "feedback:open",
  "account:updated",
  "briefings:navigate",
  "update:available",
  "account:removed",
  "mail:action",
  "mail:sweep",
  "mail:catchup",
  "mail:poll",
  "account:status",
  "app:resumed",
  "accounts:load_failed",
];

const ACCOUNTS_LOAD_FAILED_TITLE = "Accounts could not be read";

const EMPTY_CONTACTS = Object.freeze({ prefs: { defaultContactState: "rules" }, contacts: [] });

// Set once per page load, so that a second mount does not record the launch again.
let launchRecorded = false;

// nav: {navigateToBriefings(scheduleId), openFeedback()} — read through a ref, so the
// latest functions are used.
export function useNativeState(settings, nav) {
  const [accounts, setAccounts] = useState([]);
  const [accountAliases, setAccountAliases] = useState({});
  const [update, setUpdate] = useState(null);
  const [contactsState, setContactsState] = useState(EMPTY_CONTACTS);
  const [contactsSync, setContactsSync] = useState(initialContactsSync);
  const [accountsLoadError, setAccountsLoadError] = useState(null);

  // Handlers read the newest values through these, so an old subscription never sees a
  // stale account list.
  const accountsById = useRef(new Map());
  accountsById.current = new Map(accounts.map((a) => [a.id, a]));
  const lastStatus = useRef({});
  const navRef = useRef(nav);
  navRef.current = nav;
  const lastSweepAt = useRef(0);
  const offline = useRef(typeof navigator !== "undefined" && navigator.onLine === false);

  const hasEnabledAccount = accounts.some(isEnabledAccount);
  const sweepOn = !!settings.markAsReadNoMatterWhat && hasEnabledAccount;
  const sweepOnRef = useRef(sweepOn);
  sweepOnRef.current = sweepOn;

  const runSweep = useCallback(() => {
    lastSweepAt.current = Date.now();
    invokeOptional("mark_unread_inboxes_as_read", {}, null).catch((e) => console.error("Failed to mark inboxes as read:", e));
  }, []);

  const fetchAliases = useCallback(() => {
    invokeOptional("list_account_aliases", {}, {})
      .then((aliases) => setAccountAliases(isPlainObject(aliases) ? aliases : {}))
      .catch((e) => console.error("Failed to load account aliases:", e));
  }, []);

  // The window's size and place are kept by the native side, which restores them before
  // the page loads; the page neither stores nor sets them.

  useEffect(() => {
    if (launchRecorded) return;
    launchRecorded = true;
    addDiagnostic({ kind: "wake", status: "info", title: "App launched", detail: "source: process start" });
  }, []);

  // The commands run at start, each answer applied when it arrives.
  useEffect(() => {
    let live = true;
    invoke("get_accounts")
      .then((list) => live && Array.isArray(list) && setAccounts(list))
      .catch((e) => console.error("Failed to load accounts:", e));
    fetchAliases();
    invokeOptional("get_available_update", {}, null)
      .then((offer) => {
        if (live && offer) setUpdate({ version: offer.version, canInstall: offer.can_install });
      })
      .catch((e) => console.error("Failed to read the available update:", e));
    invokeOptional("contacts_load_cached", {}, null)
      .then((state) => live && state && setContactsState(state))
      .catch((e) => console.error("Failed to load cached contacts:", e));
    return () => {
      live = false;
    };
  }, [fetchAliases]);

  const checkFeedbackRequest = useCallback(() => {
    invoke("take_pending_feedback_request")
      .then((pending) => {
        if (pending === true) navRef.current.openFeedback();
      })
      .catch((e) => console.error("Failed to check for a feedback request:", e));
  }, []);

  const handle = (name, p) => {
    if (CONTACT_EVENTS.includes(name)) {
      if (name === "contacts:sync_completed" || name === "contacts:sync_canceled") {
        if (p?.state) setContactsState(p.state);
      }
      setContactsSync((s) => contactsSyncReducer(s, name, p ?? {}));
      const entry = contactsSyncDiagnostic(name, p ?? {});
      if (entry) addDiagnostic(entry);
      return;
    }
    const byId = accountsById.current;
    switch (name) {
      case "account:added":
        if (!p?.id) return;
        setAccounts((l) => upsertAccount(l, p));
        fetchAliases();
        addDiagnostic(accountAddedDiagnostic(p));
        return;
      case "feedback:open":
        checkFeedbackRequest();
        return;
      case "account:updated":
        if (p?.id) setAccounts((l) => replaceAccount(l, p));
        return;
      case "briefings:navigate":
        navRef.current.navigateToBriefings(p?.scheduleId ?? null);
        return;
      case "update:available":
        if (p) setUpdate({ version: p.version, canInstall: p.can_install });
        return;
      case "account:removed":
        setAccounts((l) => removeAccount(l, p?.id));
        addDiagnostic(accountRemovedDiagnostic(p));
        return;
      case "mail:action": {
        const entry = mailActionDiagnostic(p ?? {}, byId);
        if (entry) addDiagnostic(entry);
        return;
      }
      case "mail:sweep":
        addDiagnostic(sweepDiagnostic(p ?? {}, byId));
        return;
      case "mail:catchup": {
        const entry = catchupDiagnostic(p ?? {}, byId);
        if (entry) addDiagnostic(entry);
        return;
      }
      case "mail:poll":
        addDiagnostic(pollDiagnostic(p ?? {}, byId));
        return;
      case "account:status": {
        if (!p?.id) return;
        setAccounts((l) => setAccountStatus(l, p.id, p.status, p.message));
        const { entry, lastSeen } = statusDiagnostic(p, lastStatus.current, byId);
        lastStatus.current = lastSeen;
        if (entry) addDiagnostic(entry);
        return;
      }
      case "accounts:load_failed": {
        const message = typeof p?.message === "string" && p.message !== "" ? p.message : "The stored accounts could not be read.";
        setAccountsLoadError(message);
        // The notice is replayed whenever a page reports ready; the log keeps one entry.
        if (!getDiagnostics().some((e) => e.title === ACCOUNTS_LOAD_FAILED_TITLE)) {
          addDiagnostic({ kind: "other", status: "error", title: ACCOUNTS_LOAD_FAILED_TITLE, detail: message });
        }
        return;
      }
      case "app:resumed":
        addDiagnostic(resumedDiagnostic(p));
        if (sweepOnRef.current) runSweep();
        return;
      default:
    }
  };
  const handleRef = useRef(handle);
  handleRef.current = handle;

  useEffect(() => {
    let mounted = true;
    const unlisteners = [];
    for (const name of ROOT_EVENTS) {
      listen(name, (e) => handleRef.current(name, e.payload))
        .then((off) => {
          if (!mounted) off();
          else unlisteners.push(off);
          // A request made before the page listened is collected here.
          if (mounted && name === "feedback:open") checkFeedbackRequest();
        })
        .catch((e) => console.error(`Failed to listen to ${name}:`, e));
    }
    return () => {
      mounted = false;
      unlisteners.forEach((off) => off());
    };
  }, [checkFeedbackRequest]);

  // Mark-as-read sweep: at once, then every minute, never twice within 5 s.
  const accountIdsKey = accounts.map((a) => a.id).join("\u0000");
  useEffect(() => {
    if (!sweepOn) return undefined;
    const attempt = () => {
      if (Date.now() - lastSweepAt.current < SWEEP_MIN_GAP_MS) return;
      runSweep();
    };
    attempt();
    const timer = setInterval(attempt, SWEEP_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [accountIdsKey, sweepOn, runSweep]);

  // Network: back online after being offline restarts the watchers.
  useEffect(() => {
    const onOffline = () => {
      offline.current = true;
    };
    const onOnline = () => {
      if (!offline.current) return;
      offline.current = false;
      invoke("restart_active_watchers").catch((e) => console.error("Failed to restart watchers:", e));
    };
    window.addEventListener("offline", onOffline);
    window.addEventListener("online", onOnline);
    return () => {
      window.removeEventListener("offline", onOffline);
      window.removeEventListener("online", onOnline);
    };
  }, []);

  // The product event for filtering: the number of enabled live accounts.
  const liveCount = accounts.filter((a) => isEnabledAccount(a) && runMode(a) === "live").length;
  const liveCountRef = useRef(liveCount);
  liveCountRef.current = liveCount;
  useEffect(() => {
    trackFilteringEnabled(liveCount);
  }, [accounts]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    const onChoice = () => trackFilteringEnabled(liveCountRef.current);
    window.addEventListener("tovrand:product-analytics-choice", onChoice);
    return () => window.removeEventListener("tovrand:product-analytics-choice", onChoice);
  }, []);

  return {
    accounts,
    setAccounts,
    accountsRef: accountsById,
    accountAliases,
    update,
    contactsState,
    setContactsState,
    contactsSync,
    setContactsSync,
    accountsLoadError,
  };
}
