// The accounts area in the frame: the Accounts tab, the learning-mode and keychain
// banners, the go-live confirmation and the onboarding wizard.
import { registerSlot, registerView } from "../app/plugins.js";
import { AccountsPage } from "./AccountsPage.jsx";
import { LearningModeBanner } from "./LearningModeBanner.jsx";
import { KeychainBanner } from "./KeychainBanner.jsx";
import { EnableLiveModeDialog } from "./EnableLiveModeDialog.jsx";
import { OnboardingWizard } from "./OnboardingWizard.jsx";
import "./accounts.css";

export function registerAccountsArea() {
  registerView("accounts", AccountsPage, {
    props: [
      "accountMetrics",
      "activity",
      "accountAliases",
      "accountsLoadError",
      "onContactsStateChange",
      "onRequestGoLive",
      "onNavigateToBriefings",
    ],
  });
  registerSlot("LearningModeBanner", LearningModeBanner);
  registerSlot("KeychainBanner", KeychainBanner);
  registerSlot("EnableLiveModeDialog", EnableLiveModeDialog);
  registerSlot("OnboardingWizard", OnboardingWizard);
}

registerAccountsArea();
