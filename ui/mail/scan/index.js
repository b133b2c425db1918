// The shared scan and sorting pieces of the mailbox, subscriptions and onboarding views.
import "./scan.css";

export { AccountAvatar, AccountStatusList } from "./AccountStatusList.jsx";
export { ProviderWaitText, RowMessage, providerRefusalText, providerWaitText, useSecondsLeft, waitFrom } from "./provider-wait.jsx";
export { ClassifierQueue, QueuePanel, QueueRowEntrance } from "./Queue.jsx";
export { InboxSelector, useInboxSelection } from "./InboxSelector.jsx";
export { SCAN_WINDOWS, ScanPanel } from "./ScanPanel.jsx";
export { SearchField, SortColumn, TwoColumnSorter } from "./Sorter.jsx";
export { ActionCard, MessageCard, SaveSelectionsBar, SubscriptionRow, SubscriptionSummary } from "./Cards.jsx";
