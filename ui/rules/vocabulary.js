// The rule vocabulary: the built-in rules, the rule actions and their labels, and the
// global triage settings a rule file carries. Data only; the triage engine re-exports it
// from its own vocabulary, so this folder needs nothing from the engine.

const DEFAULT_RULE_ROWS = [
  ["cold", "cold_email", "Cold Email", 80, "archive", "", true],
  ["newsletter", "newsletter", "Newsletter", 70, "archive", "", false],
  ["spam", "spam", "Spam", 85, "trash", "", true],
  ["marketing", "marketing", "Marketing", 75, "archive", "", false],
  ["recruiter", "recruiter", "Job Recruiter", 80, "archive", "", false],
  ["fundraising", "fundraising", "Fundraising", 75, "archive", "", false],
  ["conference_spam", "conference_spam", "Conference Invite", 75, "archive", "", false],
  ["affiliate_marketing", "affiliate_marketing", "Affiliate Marketing", 70, "archive", "", false],
  ["fake_personalization", "fake_personalization", "AI-Generated Outreach", 80, "trash", "", false],
  ["commerce", "commerce", "Commerce", 70, "move_to_folder", "Commerce", false],
  ["shipping", "shipping", "Shipping", 70, "move_to_folder", "Shipping", false],
  ["security_alert", "security_alert", "Security Alert", 65, "move_to_folder", "Security", false],
  ["travel", "travel", "Travel", 70, "move_to_folder", "Travel", false],
  ["finance", "finance", "Finance", 72, "move_to_folder", "Finance", false],
  ["legal", "legal", "Legal", 70, "move_to_folder", "Legal", false],
  ["health", "health", "Health", 70, "move_to_folder", "Health", false],
  ["social", "social", "Social", 70, "move_to_folder", "Social", false],
  ["dev_notifications", "dev_notifications", "Dev Notifications", 70, "move_to_folder", "Dev", false],
  ["calendar", "calendar", "Calendar", 70, "move_to_folder", "Calendar", false],
  ["family", "family", "Family", 70, "move_to_folder", "Family", false],
];

// A fresh copy each time: callers change their rules freely. "personal" has no rule, so a
// personal message is never acted on by a built-in rule.
export function makeDefaultRules() {
  return DEFAULT_RULE_ROWS.map(([id, category, label, threshold, action, folder, enabled]) => ({
    id,
    category,
    label,
    threshold,
    action,
    enabled,
    folder,
  }));
}

export const DEFAULT_CUSTOM_RULE_THRESHOLD = 70;

export const RULE_ACTIONS = Object.freeze(["archive", "trash", "move_to_folder", "quarantine", "label"]);
export const ACTION_LABELS = Object.freeze({
  archive: "Archive",
  trash: "Trash",
  move_to_folder: "Move",
  quarantine: "Quarantine",
  label: "Label",
});

export const DEFAULT_TRIAGE_SETTINGS = Object.freeze({
  markAsReadByDefault: false,
  markAsReadNoMatterWhat: false,
  autoUnsubscribeByDefault: false,
  spamhausEnabled: true,
  postUnsubscribeAction: "archive",
  gmailApplyActionsToThread: false,
  unsubscribeFailureAction: "leave",
});
