// The auto-reply area: the settings slot of the accounts page and the service the live
// pipeline and the triage decision call.
import { registerService, registerSlot } from "../app/plugins.js";
import { AutoReplySettings } from "./AutoReplySettings.jsx";
import { sendAutoReply } from "./send.js";
import { AUTO_REPLY_CONFIDENCE_FLOOR, DEFAULT_AUTO_REPLY_CATEGORIES, isNonReplyableAddress } from "./vocabulary.js";
import "./autoreply.css";

registerSlot("AutoReplySettings", AutoReplySettings);
registerService("autoReply", {
  sendAutoReply,
  isNonReplyableAddress,
  DEFAULT_AUTO_REPLY_CATEGORIES,
  AUTO_REPLY_CONFIDENCE_FLOOR,
});
