// Every test starts with empty storage and no diagnostics left by another test.
import { afterEach, beforeEach } from "vitest";
import { cleanup, configure } from "@testing-library/react";
import { resetMessageRecords } from "../mailbox/message-record.js";

// waitFor and the findBy queries wait for what they look for; the load of the machine decides
// how long that takes, so their give-up is a guard against a hang, far past the default 1 s.
configure({ asyncUtilTimeout: 30_000 });

beforeEach(() => {
  globalThis.localStorage?.clear(); // not in the node environment
  resetMessageRecords(); // the page's message record is read again from the empty storage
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
