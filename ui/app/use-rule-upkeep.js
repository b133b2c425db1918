// Custom rules get a title when they have none (or an old "Filter …" one), and their
// structured constraints are extracted again whenever the description changed. Each rule
// is handled once per page load for the same inputs; results that arrive after the
// inputs changed are dropped.
import { useEffect, useRef } from "react";
import { CONSTRAINT_MEMBERS, needsConstraints, needsGeneratedTitle } from "./page-state.js";
import { ruleConstraintExtractor, ruleTitleGenerator } from "./neighbours.js";

export function useCustomRuleUpkeep(customRules, modelConfig, setCustomRules) {
  const titled = useRef(new Set());
  const extracted = useRef(new Set());

  useEffect(() => {
    const generate = ruleTitleGenerator();
    if (!generate) return undefined;
    const pending = customRules.filter(
      (r) => needsGeneratedTitle(r) && !titled.current.has(JSON.stringify([r.id, r.description, r.title ?? ""])),
    );
    if (pending.length === 0) return undefined;
    const keys = pending.map((r) => JSON.stringify([r.id, r.description, r.title ?? ""]));
    keys.forEach((k) => titled.current.add(k));
    let current = true;
    let settled = false;
    Promise.all(pending.map((r) => generate(modelConfig, r.description).then((res) => [r, res?.title])))
      .then((results) => {
        settled = true;
        if (!current) return;
        const byId = new Map(results.filter(([, title]) => typeof title === "string" && title).map(([r, t]) => [r.id, [r, t]]));
        if (byId.size === 0) return;
        setCustomRules((rules) =>
          rules.map((rule) => {
            const hit = byId.get(rule.id);
            return hit && hit[0].description === rule.description ? { ...rule, title: hit[1] } : rule;
          }),
        );
      })
      .catch((e) => {
        settled = true;
        if (current) console.error("rule title migration failed:", e);
      });
    return () => {
      // Inputs changed before the answer: forget these so the new inputs are handled.
      current = false;
      if (!settled) keys.forEach((k) => titled.current.delete(k));
    };
  }, [customRules, modelConfig, setCustomRules]);

  useEffect(() => {
    const extract = ruleConstraintExtractor();
    if (!extract) return undefined;
    const pending = customRules.filter(
      (r) => needsConstraints(r) && !extracted.current.has(JSON.stringify([r.id, r.description])),
    );
    if (pending.length === 0) return undefined;
    let current = true;
    let started = false;
    let settled = false;
    const keys = pending.map((r) => JSON.stringify([r.id, r.description]));
    const timer = setTimeout(() => {
      started = true;
      keys.forEach((k) => extracted.current.add(k));
      Promise.all(pending.map((r) => extract(modelConfig, r.description).then((res) => [r, res])))
        .then((results) => {
          settled = true;
          if (!current) return;
          const byId = new Map(results.map(([r, res]) => [r.id, [r, res]]));
          setCustomRules((rules) =>
            rules.map((rule) => {
              const hit = byId.get(rule.id);
              if (!hit || hit[0].description !== rule.description || !hit[1]) return rule;
              const next = { ...rule, constraintSourceDescription: rule.description };
              for (const m of CONSTRAINT_MEMBERS) next[m] = hit[1][m];
              return next;
            }),
          );
        })
        .catch((e) => {
          settled = true;
          if (current) console.error("rule constraint migration failed:", e);
        });
    }, 800);
    return () => {
      current = false;
      clearTimeout(timer);
      if (started && !settled) keys.forEach((k) => extracted.current.delete(k));
    };
  }, [customRules, modelConfig, setCustomRules]);
}
