// Every test starts with empty storage and no diagnostics left by another test.
import { afterEach, beforeEach } from "vitest";
import { cleanup } from "@testing-library/react";

beforeEach(() => {
  globalThis.localStorage?.clear(); // not in the node environment
  delete globalThis.__tovrand_diagnostics_store__;
});
afterEach(() => cleanup());

// jsdom's Blob lacks text(); browsers have it.
if (typeof Blob !== "undefined" && !Blob.prototype.text) {
  Blob.prototype.text = function text() {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result);
      reader.onerror = () => reject(reader.error);
      reader.readAsText(this);
    });
  };
}
