// Each area of the page registers its views, banners and engine functions here, by
// importing its own register module (for example "../accounts/register.js"). The frame
// shows a plain placeholder for a tab whose area is not imported.
import "../accounts/register.js";
import "../mail/register.js";
import "../triage/register.js";
import "../mailbox/register.js";
import "../briefings/register.js";
import "../autoreply/register.js";
import "../analytics/register.js";
import "../help/register.js";
import "../contacts/register.js";
import "../subscriptions/register.js";
import { registerSlot } from "./plugins.js";
import { UpdateBanner } from "./UpdateBanner.jsx";

// The frame's own banner: the update offer.
registerSlot("UpdateBanner", UpdateBanner);
