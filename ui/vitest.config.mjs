import { defineConfig } from "vitest/config";
export default defineConfig({
  esbuild: { jsx: "automatic" },
  test: { environment: "jsdom", include: ["**/*.test.{js,jsx}"], exclude: ["node_modules/**", "dist/**", "e2e/**"] },
});
