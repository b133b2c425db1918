// The three mail providers the page knows, in the order the page offers them, with their
// labels.
export const PROVIDER_IDS = Object.freeze(["gmail", "icloud", "outlook"]);

const LABELS = Object.freeze({ gmail: "Gmail", icloud: "iCloud", outlook: "Outlook" });

// "Gmail", "iCloud" or "Outlook"; an unknown id as it is.
export function providerLabel(provider) {
  return LABELS[provider] ?? provider ?? "";
}
