// Where the areas of the page plug into the frame. Each area registers its tab view,
// its banners and dialogs, and the engine functions the frame calls, from its own
// register module imported by main.jsx before the first render. The registry is filled
// once and then only read, so hooks looked up here keep a stable call order.

const views = new Map();
const slots = new Map();
const services = new Map();

// A tab's view; it receives the properties the root view hands to that tab.
export function registerView(tabId, Component) {
  views.set(tabId, Component);
}
export function viewFor(tabId) {
  return views.get(tabId) ?? null;
}

// Named components placed by the frame: banners ("UpdateBanner", "ProviderErrorBanner",
// "KeychainBanner", "LearningModeBanner"), overlays and dialogs ("OnboardingWizard",
// "EnableLiveModeDialog", "GoLiveDialog", "FeedbackForm") and footer parts
// ("AnalyticsOptInSwitch").
export function registerSlot(name, Component) {
  slots.set(name, Component);
}
export function slotFor(name) {
  return slots.get(name) ?? null;
}

// Engine functions and hooks of other areas (rule helpers, the live mail pipeline,
// the briefing scheduler, product analytics).
export function registerService(name, impl) {
  services.set(name, impl);
}
export function serviceFor(name) {
  return services.get(name) ?? null;
}

// Tests only: forget every registration.
export function resetRegistry() {
  views.clear();
  slots.clear();
  services.clear();
}
