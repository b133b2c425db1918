// The subscriptions area: the live pipeline's planned-action executor and the subscription
// identity rules the decision engine keys messages by.
import { registerService } from "../app/plugins.js";
import { executePlannedActions } from "./planned-actions.js";
import { subscriptionIdentity } from "../mail/subscription-identity.js";

registerService("unsubscribe", { executePlannedActions });
registerService("subscriptions", { inboxSubscriptionGroupKey: subscriptionIdentity.inboxSubscriptionGroupKey });
