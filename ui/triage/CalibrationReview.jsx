// Steps 5 and 6 of the onboarding: over a sample of the user's inbox, which senders the
// rules would filter and which the user wants to keep, which packs and single senders could
// be filtered more, and which thresholds should move. Every choice is reported upward; the
// wizard applies them when it finishes.
import { useEffect, useMemo, useRef, useState } from "react";
import { serviceFor } from "../app/plugins.js";
import { CONSUMER_MAIL_DOMAINS } from "./signals.js";
import { describeEmailGroup } from "../rules/explain/refinements.js";
import { RuleEditorDialog, needsFolder } from "../rules/RuleEditor.jsx";
import "./calibration.css";
import {
  buildThresholdEvidence,
  groupAllowedSenders,
  groupFilteredSenders,
  suggestRulePacks,
  suggestThresholds,
} from "../rules/calibration.js";
import { angledMatch } from "../mail/header-address.js";

const VERBS = { archive: "archive", trash: "trash", move_to_folder: "move", quarantine: "quarantine", label: "label" };
const MAX_SINGLE_SENDERS = 5;
const NO_ADDRESSES = [];
const emails = (n) => (n === 1 ? "email" : "emails");
const spaced = (c) => String(c ?? "").replace(/_/g, " ");
const isReplyOrForward = (r) => !!r.inReplyTo || /^\s*(re|fwd|fw)\s*:/i.test(String(r.subject ?? ""));
const hasLinks = (g) => g.records.some((r) => Array.isArray(r.unsubscribeLinks) && r.unsubscribeLinks.length > 0);
const unique = (list) => [...new Set(list.filter(Boolean))];

const displayNameOf = (from) => {
  const text = String(from ?? "");
  const lt = text.indexOf("<");
  return lt > 0 ? text.slice(0, lt).trim().replace(/^"|"$/g, "").trim() : "";
};

// The subscription a group belongs to: the first subscription candidate its messages make
// for the user's addresses (the same grouping the Subscriptions view uses), or null when
// none of its messages is a subscription.
export function subscriptionIdentityOf(group, accountEmails) {
  const build = serviceFor("mailbox")?.buildSubscriptionCandidates;
  const own = accountEmails instanceof Set ? accountEmails : new Set([...(accountEmails ?? [])].map((a) => String(a).toLowerCase()));
  const candidate = typeof build === "function" ? build(group.records, own)[0] : null;
  if (!candidate) return null;
  const sampleFrom = String(candidate.sampleFrom ?? "");
  const angled = angledMatch(sampleFrom);
  const listId = candidate.listId ?? null;
  // A sample From without a display name is the bare address.
  const senderEmail = (angled ? angled[1] : sampleFrom).trim().toLowerCase();
  return {
    key: candidate.email,
    name: (candidate.name !== candidate.email ? candidate.name : "") || displayNameOf(sampleFrom) || candidate.name || candidate.email,
    listId,
    senderEmail,
    sampleSubject: candidate.sampleSubject ?? "",
    deliveryKind: candidate.deliveryKind ?? (listId ? "list" : candidate.email !== senderEmail ? "group" : "direct"),
  };
}

export function singleSenderSuggestions(allowedGroups, packSuggestions, personalDomains) {
  const covered = new Set(packSuggestions.flatMap((s) => s.corrections.map((c) => c.category)));
  const personal = new Set([...(personalDomains ?? [])].map((d) => String(d).toLowerCase()));
  return allowedGroups
    .filter((g) => !covered.has(g.category) && !personal.has(g.senderDomain) && !g.records.some(isReplyOrForward))
    .slice(0, MAX_SINGLE_SENDERS);
}

export function CalibrationReview({
  records = [],
  rules = [],
  appliedPackIds = [],
  accountEmails = NO_ADDRESSES,
  supportsLabels = true,
  markAsReadByDefault = false,
  personalDomains = CONSUMER_MAIL_DOMAINS,
  phase,
  onDecisionsChange,
  onCapabilities,
  unreadAccounts = [],
}) {
  const filtered = useMemo(() => groupFilteredSenders(records), [records]);
  const allowed = useMemo(() => groupAllowedSenders(records), [records]);
  const packs = useMemo(() => suggestRulePacks(records, appliedPackIds), [records, appliedPackIds]);
  const singles = useMemo(() => singleSenderSuggestions(allowed, packs, personalDomains), [allowed, packs, personalDomains]);
  const shownPhase = phase ?? (filtered.length > 0 ? "matched" : "allowed");
  const personal = useMemo(() => new Set([...personalDomains].map((d) => String(d).toLowerCase())), [personalDomains]);

  // senderKey -> scope "none" | "domain" | "sender". Keeping a group allowlists its sender
  // at once, so its next message is delivered too (a keep that saved nothing was a choice the
  // live pipeline and the Inbox Cleaner never saw); "none" keeps these messages only, and
  // only when the user picks it.
  const [kept, setKept] = useState({});
  const [staySubscribed, setStay] = useState({});
  const [autoUnsub, setAutoUnsub] = useState(false);
  const [packChoice, setPackChoice] = useState({}); // packId -> "yes" | "no"
  const [proposed, setProposed] = useState({}); // senderKey -> rule
  const [blocks, setBlocks] = useState({}); // senderKey -> "sender" | "domain"
  const [expanded, setExpanded] = useState({});

  const identities = useMemo(() => new Map(filtered.map((g) => [g.senderKey, subscriptionIdentityOf(g, accountEmails)])), [filtered, accountEmails]);
  const candidate = (g) => autoUnsub && hasLinks(g);
  const decisions = useMemo(() => {
    const keptGroups = filtered.filter((g) => kept[g.senderKey] !== undefined);
    const allowlistDomains = unique(keptGroups.filter((g) => kept[g.senderKey] === "domain" && g.senderDomain).map((g) => g.senderDomain));
    const allowlistSenders = unique(
      keptGroups.filter((g) => kept[g.senderKey] === "sender" || (kept[g.senderKey] === "domain" && !g.senderDomain)).map((g) => g.senderKey),
    );
    const staying = filtered
      .filter((g) => candidate(g) && staySubscribed[g.senderKey] && kept[g.senderKey] === undefined && identities.get(g.senderKey))
      .map((g) => identities.get(g.senderKey));
    // A kept subscription is protected from automatic unsubscribes too: a later issue of the
    // list may come from another address than the one allowlisted.
    const keptSubscriptions = keptGroups
      .filter((g) => kept[g.senderKey] !== "none")
      .map((g) => identities.get(g.senderKey))
      .filter(Boolean);
    // One entry per subscription: two kept senders of one list protect it once.
    const keepSubscriptions = [...new Map([...staying, ...keptSubscriptions].map((e) => [String(e.key).toLowerCase(), e])).values()];
    const accepted = packs.filter((p) => packChoice[p.packId] === "yes");
    const evidence = buildThresholdEvidence(filtered, keptGroups.map((g) => g.senderKey), accepted);
    const newCustomRules = singles
      .filter((g) => proposed[g.senderKey])
      .map((g) => {
        const p = proposed[g.senderKey];
        const rule = {
          description: p.description.trim() || describeEmailGroup({ from: g.displayFrom, subject: "", category: g.category, action: p.action }),
          action: p.action,
          enabled: true,
          threshold: p.threshold,
          senderConstraint: { email: g.senderKey, domain: null, displayName: null },
        };
        if (needsFolder(p.action)) rule.folder = p.folder.trim() || "Tovrand";
        if (p.markAsRead !== undefined) rule.markAsRead = p.markAsRead;
        return rule;
      });
    return {
      allowlistDomains,
      allowlistSenders,
      keepSubscriptions,
      stayingSubscribed: staying,
      acceptedPackIds: accepted.map((p) => p.packId),
      thresholdSuggestions: suggestThresholds(evidence, rules),
      enableAutoUnsubscribe: autoUnsub && filtered.some(hasLinks),
      newCustomRules,
      blockSenders: unique(singles.filter((g) => blocks[g.senderKey] === "sender").map((g) => g.senderKey)),
      blockDomains: unique(singles.filter((g) => blocks[g.senderKey] === "domain" && g.senderDomain).map((g) => g.senderDomain)),
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [filtered, identities, packs, singles, kept, staySubscribed, autoUnsub, packChoice, proposed, blocks, rules]);

  // Reported when they change in content, not when the wizard renders again with a fresh
  // callback or fresh copies of its lists: its callback stores them, which renders it again.
  const report = useRef({ onDecisionsChange, onCapabilities, last: null });
  report.current.onDecisionsChange = onDecisionsChange;
  report.current.onCapabilities = onCapabilities;
  useEffect(() => {
    const text = JSON.stringify(decisions);
    if (text === report.current.last) return;
    report.current.last = text;
    report.current.onDecisionsChange?.(decisions);
  }, [decisions]);
  const hasMatched = filtered.length > 0;
  const hasAllowed = packs.length > 0 || singles.length > 0;
  useEffect(() => {
    report.current.onCapabilities?.({ hasMatched, hasAllowed });
  }, [hasMatched, hasAllowed]);

  if (filtered.length === 0 && packs.length === 0 && singles.length === 0) {
    // An inbox that could not be read is not a clean one.
    if (unreadAccounts.length > 0) {
      return (
        <div className="calibration">
          <h2>Nothing to filter in the mail I could read.</h2>
          <p className="wizard-lede">Some inboxes could not be fetched, so I can't tell yet what they hold. Nothing gets touched until you go Live.</p>
        </div>
      );
    }
    return (
      <div className="calibration">
        <h2>Your inbox looks clean.</h2>
        <p className="wizard-lede">I'll keep watching new mail in Learning mode and show you what I'd do. Nothing gets touched until you go Live.</p>
      </div>
    );
  }

  if (shownPhase === "matched") {
    const chips = new Map();
    for (const g of filtered) chips.set(g.ruleLabel, (chips.get(g.ruleLabel) ?? 0) + g.count);
    const chipList = [...chips.entries()].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
    return (
      <div className="calibration">
        <h2>Here's what I'd filter</h2>
        <p className="wizard-lede">Tell me if any of these are actually important. I'll keep those senders in your inbox.</p>
        <div className="chip-row">
          {chipList.map(([label, n]) => (
            <span key={label} className="chip">{`${label} × ${n}`}</span>
          ))}
        </div>
        {filtered.some(hasLinks) ? (
          <label className="card switch-card">
            <input type="checkbox" checked={autoUnsub} onChange={(e) => setAutoUnsub(e.target.checked)} /> Turn on auto-unsubscribe
            <span className="field-hint">
              {
                'Some of this mail has an unsubscribe link. Instead of just filtering it, I can opt you out so it stops coming. For any I\'d unsubscribe, you can choose "I want to stay subscribed" to keep getting it. You can change this anytime.'
              }
            </span>
          </label>
        ) : null}
        {filtered.map((g) => {
          const verb = VERBS[g.action] ?? "archive";
          const isKept = kept[g.senderKey] !== undefined;
          const stays = !!staySubscribed[g.senderKey];
          const unsubWording = candidate(g) && !isKept && !stays;
          const scope = kept[g.senderKey];
          const target = scope === "domain" ? g.senderDomain : g.senderKey;
          return (
            <div key={g.senderKey} className="card calibration-card" data-sender={g.senderKey}>
              <p>
                {unsubWording ? `I'd unsubscribe you and ${verb}` : `I'd ${verb}`} {`${g.count} ${emails(g.count)} from `}
                <span className="private">{g.displayFrom}</span>
              </p>
              <p className="field-hint">{`Looks like ${g.ruleLabel}${hasLinks(g) && !unsubWording ? " · has an unsubscribe link" : ""}`}</p>
              {g.sampleSubjects.length > 0 ? (
                <button
                  type="button"
                  className={`link-button sample-subjects${expanded[g.senderKey] ? " is-open" : ""}`}
                  title={expanded[g.senderKey] ? "Click to collapse" : "Click to show the full text"}
                  onClick={() => setExpanded((x) => ({ ...x, [g.senderKey]: !x[g.senderKey] }))}
                >
                  {`e.g. ${g.sampleSubjects.join(" · ")}`}
                </button>
              ) : null}
              <label>
                <input
                  type="checkbox"
                  role="switch"
                  checked={isKept}
                  onChange={(e) =>
                    setKept((k) => {
                      const n = { ...k };
                      if (e.target.checked) n[g.senderKey] = "sender";
                      else delete n[g.senderKey];
                      return n;
                    })
                  }
                />{" "}
                Keep that, it's important
              </label>
              {candidate(g) && !isKept && identities.get(g.senderKey) ? (
                <label>
                  <input type="checkbox" role="switch" checked={stays} onChange={(e) => setStay((s) => ({ ...s, [g.senderKey]: e.target.checked }))} /> I want to stay
                  subscribed
                </label>
              ) : null}
              {isKept ? (
                <div className="keep-scope">
                  <p className="field-hint">Always allow more? (optional)</p>
                  {g.senderDomain && !personal.has(g.senderDomain) ? (
                    <button type="button" className={`chip${scope === "domain" ? " is-on" : ""}`} onClick={() => setKept((k) => ({ ...k, [g.senderKey]: scope === "domain" ? "none" : "domain" }))}>
                      all of <span className="private">{g.senderDomain}</span>
                    </button>
                  ) : null}
                  <button type="button" className={`chip${scope === "sender" ? " is-on" : ""}`} onClick={() => setKept((k) => ({ ...k, [g.senderKey]: scope === "sender" ? "none" : "sender" }))}>
                    just <span className="private">{g.senderKey}</span>
                  </button>
                  <p className="field-hint">
                    {scope === "none" ? "Just these messages. I won't allowlist the sender or domain." : `Always deliver mail from ${target} to your inbox, no rules applied.`}
                  </p>
                </div>
              ) : null}
              {stays && !isKept && candidate(g) && identities.get(g.senderKey) ? (
                <p className="field-hint">{`I'll keep you subscribed to just this subscription and still ${verb} these, but won't unsubscribe you.`}</p>
              ) : null}
            </div>
          );
        })}
      </div>
    );
  }

  const d = decisions;
  const acceptedNames = packs.filter((p) => packChoice[p.packId] === "yes").map((p) => p.packName);
  const summary = [
    acceptedNames.length ? `Turn on ${acceptedNames.join(", ")}` : null,
    d.newCustomRules.length ? `Filter mail from ${singles.filter((g) => proposed[g.senderKey]).map((g) => g.displayFrom).join(", ")}` : null,
    d.blockSenders.length + d.blockDomains.length ? `Block (trash before inbox) ${[...d.blockSenders, ...d.blockDomains].join(", ")}` : null,
    d.enableAutoUnsubscribe ? "Auto-unsubscribe from filtered mail with opt-out links" : null,
    d.allowlistDomains.length + d.allowlistSenders.length ? `Always keep mail from ${[...d.allowlistDomains, ...d.allowlistSenders].join(", ")}` : null,
    d.stayingSubscribed.length ? `Stay subscribed to ${d.stayingSubscribed.map((s) => s.name).join(", ")} (still filtered)` : null,
    ...d.thresholdSuggestions.map((t) => `Fine-tune ${spaced(t.category)} (confidence ${t.currentThreshold} → ${t.suggestedThreshold})`),
    "Every account starts in Learning mode. I'll touch nothing until you go Live.",
  ].filter(Boolean);

  return (
    <div className="calibration">
      <h2>Want me to filter more?</h2>
      {/* The kinds of mail are the rule packs below: without one, none is named. */}
      {packs.length > 0 ? (
        <p className="wizard-lede">I noticed these kinds of mail sitting in your inbox. Turn on filtering for any you'd rather not see.</p>
      ) : null}
      {packs.length === 0 && singles.length === 0 ? <p>Nothing else stood out. I'll keep learning as new mail arrives.</p> : null}
      {packs.map((p) => (
        <div key={p.packId} className="card calibration-card" data-pack-id={p.packId}>
          <p>{`I see ${p.count} ${spaced(p.primaryCategory)} ${emails(p.count)} in your inbox.`}</p>
          <p>{`Turn on ${p.packName} to start filtering these.`}</p>
          <p className="field-hint private">{`e.g. ${p.sampleSenders.join(", ")}`}</p>
          <button type="button" className={`btn btn-sm ${packChoice[p.packId] === "yes" ? "btn-primary" : "btn-secondary"}`} onClick={() => setPackChoice((c) => ({ ...c, [p.packId]: "yes" }))}>
            Filter these
          </button>
          <button type="button" className="btn btn-sm btn-secondary" onClick={() => setPackChoice((c) => ({ ...c, [p.packId]: "no" }))}>
            No thanks
          </button>
        </div>
      ))}
      {singles.length > 0 ? <h3>Or filter mail from a specific sender:</h3> : null}
      {singles.map((g) => {
        const rule = proposed[g.senderKey];
        const block = blocks[g.senderKey];
        const chooseBlock = (kind) => {
          setBlocks((b) => {
            const n = { ...b };
            if (n[g.senderKey] === kind) delete n[g.senderKey];
            else n[g.senderKey] = kind;
            return n;
          });
          setProposed((p) => {
            const n = { ...p };
            delete n[g.senderKey];
            return n;
          });
        };
        const setRule = (changes) => setProposed((p) => ({ ...p, [g.senderKey]: { ...p[g.senderKey], ...changes } }));
        return (
          <div key={g.senderKey} className="card calibration-card" data-sender={g.senderKey}>
            <p>
              {`${g.count} ${emails(g.count)} from `}
              <span className="private">{g.displayFrom}</span>
            </p>
            {g.sampleSubjects.length > 0 ? <p className="field-hint">{`e.g. ${g.sampleSubjects.join(" · ")}`}</p> : null}
            <button
              type="button"
              className="btn btn-sm btn-secondary"
              onClick={() => {
                setBlocks((b) => {
                  const n = { ...b };
                  delete n[g.senderKey];
                  return n;
                });
                setProposed((p) => ({
                  ...p,
                  [g.senderKey]: p[g.senderKey] ?? {
                    description: describeEmailGroup({ from: g.displayFrom, subject: "", category: g.category, action: "archive" }),
                    action: "archive",
                    folder: "Tovrand",
                    threshold: 70,
                    markAsRead: markAsReadByDefault,
                  },
                }));
              }}
            >
              {rule ? "✓ Rule added" : "Create a Rule"}
            </button>
            <button type="button" className="btn btn-sm btn-secondary" onClick={() => chooseBlock("sender")}>
              {block === "sender" ? "✓ Sender blocked" : "Block Sender"}
            </button>
            {g.senderDomain ? (
              <button type="button" className="btn btn-sm btn-secondary" onClick={() => chooseBlock("domain")}>
                {block === "domain" ? "✓ Domain blocked" : "Block Domain"}
              </button>
            ) : null}
            {block ? (
              <p className="field-hint">
                I'll trash mail from <span className="private">{block === "domain" ? g.senderDomain : g.senderKey}</span> before it reaches your inbox, starting once you go Live.
              </p>
            ) : null}
            {rule ? (
              <>
                <RuleEditorDialog
                  bare
                  mode="create"
                  description={rule.description}
                  onDescriptionChange={(description) => setRule({ description })}
                  action={rule.action}
                  onActionChange={(action) => setRule({ action })}
                  folder={rule.folder}
                  onFolderChange={(folder) => setRule({ folder })}
                  onFolderBlur={(v) => (v === "" ? setRule({ folder: "Tovrand" }) : null)}
                  markAsRead={rule.markAsRead}
                  onToggleMarkAsRead={() => setRule({ markAsRead: !rule.markAsRead })}
                  threshold={rule.threshold}
                  onThresholdChange={(threshold) => setRule({ threshold })}
                  labelsSupported={supportsLabels}
                />
                <button
                  type="button"
                  className="link-button"
                  onClick={() =>
                    setProposed((p) => {
                      const n = { ...p };
                      delete n[g.senderKey];
                      return n;
                    })
                  }
                >
                  Don't filter this sender
                </button>
              </>
            ) : null}
          </div>
        );
      })}
      <div className="card when-you-finish">
        <h3>When you finish</h3>
        <ul>
          {summary.map((line) => (
            <li key={line}>{line}</li>
          ))}
        </ul>
      </div>
    </div>
  );
}
