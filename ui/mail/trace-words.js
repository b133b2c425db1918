// How a decision trace's step results read on screen. The engine records "pass" when a
// step's condition held and "fail" when it did not: a sender that is not on a block list
// "fails" that check, which is good news, so the screen says "yes" and "no", never "fail".
const RESULT_WORDS = Object.freeze({ pass: "yes", fail: "no", skip: "skipped" });

export function traceResultText(result) {
  return RESULT_WORDS[result] ?? String(result ?? "");
}

// The rule a trace says was matched: the quoted name of a passed rule-resolution step.
export function tracedRuleName(trace) {
  const steps = Array.isArray(trace?.steps) ? trace.steps : [];
  for (const s of steps) {
    if (s?.result !== "pass" || (s.label !== "Active Stack resolution" && s.label !== "Custom rule resolution")) continue;
    const quoted = /"([^"]+)"/.exec(String(s.detail ?? ""));
    if (quoted) return quoted[1];
  }
  return null;
}
