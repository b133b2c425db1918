// The contacts area in the frame: the Contacts tab and the onboarding's contacts step.
import { registerSlot, registerView } from "../app/plugins.js";
import { ContactsView } from "./ContactsView.jsx";
import { WizardContactsStep } from "./WizardContactsStep.jsx";
import "./contacts.css";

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
