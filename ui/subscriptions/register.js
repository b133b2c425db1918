// The subscriptions area: the Subscriptions tab, the live pipeline's planned-action
// executor, the subscription identity rules the decision engine keys messages by, and the
// subscription unsubscribe the onboarding review shares.
import { registerService, registerView } from "../app/plugins.js";
import { executePlannedActions } from "./planned-actions.js";
import { subscriptionIdentity } from "../mail/subscription-identity.js";
import { SubscriptionsView } from "./SubscriptionsView.jsx";
import { unsubscribeSubscription } from "./subscription-run.js";

registerView("subscriptions", SubscriptionsView, {
  props: [
    "isActive", "accounts", "settings", "modelConfig", "rules", "customRules", "allowlist", "blockedSenders", "syncedContacts",
    "unsubscribeProtection", "unsubscribedSenders", "unsubscribedHistory", "onSaveUnsubscribeProtection", "onSaveUnsubscribedSenders",
    "onSaveSettings", "onAddActivity", "beginSidebarActivity", "onRegisterRunState",
  ],
});
registerService("unsubscribe", { executePlannedActions });
registerService("subscriptions", {
  inboxSubscriptionGroupKey: subscriptionIdentity.inboxSubscriptionGroupKey,
  unsubscribeSubscription,
});
