// Every test starts with empty storage and no diagnostics left by another test.
import { afterEach, beforeEach } from "vitest";
import { cleanup } from "@testing-library/react";

beforeEach(() => {
  localStorage.clear();
  delete globalThis.__tovrand_diagnostics_store__;
});
afterEach(() => cleanup());
