// @vitest-environment node
// Every area reaches another only through the services and slots registered with the frame.
// These checks load every area's registration and hold each use found in the page's
// sources against it: the member must exist, and a call must fit the member's parameters.
import { describe, expect, it } from "vitest";
import "../app/areas.js";
import { serviceFor, slotFor } from "../app/plugins.js";
import { pageSources } from "./page-sources.mjs";
import { crossAreaFaults, crossAreaUses, slotNamesUsed } from "./cross-area-calls.mjs";

// The source reader (esbuild) needs node's own typed arrays, so this file runs without a
// window; the shared set-up still clears a storage before each test.
if (!globalThis.localStorage) {
  const items = new Map();
  globalThis.localStorage = {
    getItem: (k) => (items.has(k) ? items.get(k) : null),
    setItem: (k, v) => items.set(k, String(v)),
    removeItem: (k) => items.delete(k),
    clear: () => items.clear(),
  };
}

describe("calls between areas", () => {
  const sources = pageSources();
  const uses = crossAreaUses(sources);

  it("name members the registering area exports, in the shapes it takes", () => {
    // The reader finds the uses at all: the pipeline's briefing hooks and the briefings'
    // model access are among them.
    const names = new Set(uses.map((u) => `${u.file} ${u.service}.${u.path.join(".")}`));
    expect(names).toContain("triage/pipeline.js briefingCapture.maybeExtractBriefingSignals");
    expect(names).toContain("triage/pipeline.js briefingCapture.briefingScheduleGate.isOpen");
    expect(names).toContain("briefings/capture.js triage.callModelWithRetries");
    expect(crossAreaFaults(uses, serviceFor)).toEqual([]);
  });

  it("name slots some area registers", () => {
    const missing = slotNamesUsed(sources).filter((s) => slotFor(s.name) === null);
    expect(missing).toEqual([]);
  });
});

describe("the reader of cross-area calls", () => {
  const registered = {
    briefingCapture: {
      briefingScheduleGate: { isOpen: () => true },
      maybeCaptureBriefingBody: async ({ record, scheduleGateOpen, body }, convert = null) => [record, scheduleGateOpen, body, convert],
      recordBriefingActionOutcome: async (record, outcome) => [record, outcome],
      maybeExtractBriefingSignals: async ({ record, accountId }) => [record, accountId],
    },
    categoryLabel: (category) => category,
  };
  const faultsOf = (text, path = "x/a.js") => crossAreaFaults(crossAreaUses([{ path, text }]), (n) => registered[n] ?? null);

  it.each([
    ["a fitting call through a local helper", 'function b() { return serviceFor("briefingCapture") ?? {}; }\nb().maybeCaptureBriefingBody({ record, scheduleGateOpen: b().briefingScheduleGate.isOpen(), body });', []],
    ["a member the area lacks", 'const b = serviceFor("briefingCapture");\nb?.isOpen?.();', ["x/a.js: briefingCapture.isOpen: the service briefingCapture has no member isOpen"]],
    ["positional arguments for one object", 'const b = serviceFor("briefingCapture");\nb.maybeCaptureBriefingBody(record, open, body);', [
      "x/a.js: briefingCapture.maybeCaptureBriefingBody is given 3 argument(s) but takes 2",
      "x/a.js: briefingCapture.maybeCaptureBriefingBody is given record by itself but takes one object {record, scheduleGateOpen, body}",
    ]],
    ["a key the member never reads", 'serviceFor("briefingCapture").maybeExtractBriefingSignals({ record, account });', [
      "x/a.js: briefingCapture.maybeExtractBriefingSignals is given {account} but reads only {record, accountId}",
    ]],
    ["the id where the record is taken", 'const { recordBriefingActionOutcome } = serviceFor("briefingCapture");\nrecordBriefingActionOutcome(record.id, outcome);', [
      "x/a.js: briefingCapture.recordBriefingActionOutcome is given an id as argument 1 but takes record",
    ]],
    ["the whole account as its id", 'serviceFor("briefingCapture").maybeExtractBriefingSignals({ record, accountId: account });', [
      "x/a.js: briefingCapture.maybeExtractBriefingSignals is given the whole account as accountId",
    ]],
    ["a service no area registers", 'serviceFor("nobody")?.run();', ["x/a.js: no area registers the service nobody"]],
    ["a function service called with too much", 'const label = serviceFor("categoryLabel");\nlabel(a, b);', ["x/a.js: categoryLabel is given 2 argument(s) but takes 1"]],
  ])("%s", (_name, text, expected) => {
    expect(faultsOf(text)).toEqual(expected);
  });

  it("follows a helper imported from another module, and reads JSX", () => {
    const sources = [
      { path: "x/access.js", text: 'export function access() { const t = serviceFor("briefingCapture"); return ok ? t : null; }' },
      { path: "x/View.jsx", text: 'import { access } from "./access.js";\nexport function V() { const a = access(); return <p>{a.nothingHere}</p>; }' },
    ];
    expect(crossAreaFaults(crossAreaUses(sources), (n) => registered[n] ?? null)).toEqual([
      "x/View.jsx: briefingCapture.nothingHere: the service briefingCapture has no member nothingHere",
    ]);
  });
});
