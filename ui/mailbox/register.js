// The mailbox area: the go-live greeting after onboarding.
import { registerSlot } from "../app/plugins.js";
import { GoLiveDialog } from "./GoLiveDialog.jsx";

registerSlot("GoLiveDialog", GoLiveDialog);
