// Values the native side hands the page in its launch script (window.__TOVRAND_LAUNCH__),
// read before any command can be called: the model providers' base addresses. They come
// from the same settings as the content security policy's connect-src.
const DEFAULTS = Object.freeze({
  anthropicApiBase: "https://api.anthropic.com",
  openaiApiBase: "https://api.openai.com",
  ollamaBase: "http://localhost:11434",
  websiteBase: "https://tovrand.app",
});

// ReDoS-checked: a launch setting of the app, not outside text.
const base = (v, fallback) => (typeof v === "string" && v.trim() ? v.trim().replace(/\/+$/, "") : fallback);

export function launchGlobals() {
  const g = globalThis.__TOVRAND_LAUNCH__;
  const src = g !== null && typeof g === "object" ? g : {};
  return {
    anthropicApiBase: base(src.anthropicApiBase, DEFAULTS.anthropicApiBase),
    openaiApiBase: base(src.openaiApiBase, DEFAULTS.openaiApiBase),
    ollamaBase: base(src.ollamaBase, DEFAULTS.ollamaBase),
    websiteBase: base(src.websiteBase, DEFAULTS.websiteBase),
  };
}
