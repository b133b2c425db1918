import { defineConfig } from "vitest/config";
export default defineConfig({
  esbuild: { jsx: "automatic" },
  define: { __APP_VERSION__: JSON.stringify("0.0.0-test") },
  test: {
    environment: "jsdom",
    include: ["**/*.test.{js,jsx}"],
    exclude: ["node_modules/**", "dist/**", "e2e/**"],
    setupFiles: ["./test/setup.js"],
    globalSetup: ["./triage/test/fake-model-server.global.js"],
    // A guard against a hung test, not a measure: a test waits for the events it needs, and on
    // a busy machine (other builds, fifteen workers of ours) a test that renders a whole page
    // can take well over vitest's default 5 s of wall time without waiting for anything.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
