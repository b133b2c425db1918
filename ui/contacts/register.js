// The contacts area in the frame: the Contacts tab and the onboarding's contacts step.
import { lazyView, registerSlot, registerView } from "../app/plugins.js";
import { WizardContactsStep } from "./WizardContactsStep.jsx";
import "./contacts.css";

const ContactsView = lazyView(() => import("./ContactsView.jsx"), "ContactsView");

export function registerContactsArea() {
  registerView("contacts", ContactsView, {
    props: [
      "accounts",
      "allowlist",
      "onSaveAllowlist",
      "blockedSenders",
      "onSaveBlockedSenders",
      "contactsState",
      "onContactsStateChange",
      ["syncing", "contactsSyncing"],
      ["canceling", "contactsCanceling"],
      ["syncProgress", "contactsSyncProgress"],
      "onCancelingChange",
    ],
  });
  registerSlot("WizardContactsStep", WizardContactsStep);
}

registerContactsArea();
