// The footer of the main column: settings backup and the usage-analytics switch.
import { SettingsBackupCard } from "../views/SettingsBackupCard.jsx";
import { slotFor } from "../plugins.js";

export function AppFooter() {
  const AnalyticsOptInSwitch = slotFor("AnalyticsOptInSwitch");
  return (
    <footer className="app-footer" data-testid="app-footer">
      <SettingsBackupCard variant="footer" />
      {AnalyticsOptInSwitch ? <AnalyticsOptInSwitch /> : null}
    </footer>
  );
}
