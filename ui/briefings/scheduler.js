// Scheduled briefings are fired by the page: a tick at once and then every minute finds each
// schedule's most recent slot in local wall-clock time, decides whether it still needs a
// briefing, and generates the due ones newest first, within limits on attempts and time.
import { useEffect, useRef } from "react";
import { addDiagnostic } from "../app/diagnostics.js";
import { listBriefingSchedules } from "./helpers.js";
import { generateBriefing, surfaceBriefing } from "./generate.js";
import { latestBriefingCheckpoint, latestBriefingOccurrenceKey, setBriefingCheckpointSummary } from "./native.js";
import { requestBriefingSummary } from "./summary.js";
import { currentModelConfig } from "./model.js";

export const TICK_MS = 60_000;
export const STALE_MS = 86_400_000;
export const MAX_ATTEMPTS = 3;
export const RETRY_BASE_MS = 60_000;
export const GENERATION_TIMEOUT_MS = 120_000;
export const SURFACE_TIMEOUT_MS = 15_000;

const ATTEMPTS_GLOBAL = "__tovrand_briefing_scheduler_attempts__";
const LOCKS_GLOBAL = "__tovrand_briefing_generation_locks__";

// ---- slots ------------------------------------------------------------------------------

const two = (n) => String(n).padStart(2, "0");

function slotKey(date, hour, minute) {
  return `${String(date.getFullYear()).padStart(4, "0")}-${two(date.getMonth() + 1)}-${two(date.getDate())}T${two(hour)}:${two(minute)}`;
}

// The slot on a local calendar date; a wall-clock time skipped by a daylight-saving change
// lands the same distance after it (02:30 on a 02:00 to 03:00 day is 03:30).
function slotOn(y, m, d, hour, minute) {
  const date = new Date(y, m, d);
  return { occurrenceKey: slotKey(date, hour, minute), time: new Date(y, m, d, hour, minute, 0, 0).getTime() };
}

export function currentOccurrence(schedule, now) {
  const n = new Date(now);
  const slotSeconds = schedule.hour * 3600 + schedule.minute * 60;
  const nowSeconds = n.getHours() * 3600 + n.getMinutes() * 60 + n.getSeconds();
  const back = nowSeconds >= slotSeconds ? 0 : 1;
  return slotOn(n.getFullYear(), n.getMonth(), n.getDate() - back, schedule.hour, schedule.minute);
}

export function todayOccurrenceKey(schedule, now) {
  return slotKey(new Date(now), schedule.hour, schedule.minute);
}

export function mostRecentlyDueSchedule(schedules, now) {
  if (!Array.isArray(schedules) || schedules.length === 0) return null;
  const enabled = schedules.filter((s) => s.enabled);
  const pool = enabled.length > 0 ? enabled : schedules;
  let best = null;
  let bestKey = null;
  for (const s of pool) {
    const key = currentOccurrence(s, now).occurrenceKey;
    if (bestKey === null || key > bestKey) {
      best = s;
      bestKey = key;
    }
  }
  return best.id;
}

export function briefingDueDecision(schedule, now, checkpoint) {
  const skip = (reason) => ({ action: "skip", scheduleId: schedule.id, reason });
  if (schedule.enabled === false) return skip("paused");
  const slot = currentOccurrence(schedule, now);
  if (typeof schedule.createdAt === "number" && slot.time < schedule.createdAt) return skip("before-creation");
  if (checkpoint?.occurrenceKey === slot.occurrenceKey) return skip("already-ran");
  if (now - slot.time >= STALE_MS) return skip("stale");
  return { action: "run", scheduleId: schedule.id, occurrenceKey: slot.occurrenceKey };
}

// ---- locks and attempts -----------------------------------------------------------------

export function briefingGenerationLocks() {
  if (!(globalThis[LOCKS_GLOBAL] instanceof Set)) globalThis[LOCKS_GLOBAL] = new Set();
  return globalThis[LOCKS_GLOBAL];
}
export function tryLockBriefingGeneration(scheduleId) {
  const locks = briefingGenerationLocks();
  if (locks.has(scheduleId)) return false;
  locks.add(scheduleId);
  return true;
}
export function unlockBriefingGeneration(scheduleId) {
  briefingGenerationLocks().delete(scheduleId);
}

export function briefingSchedulerAttempts() {
  if (!(globalThis[ATTEMPTS_GLOBAL] instanceof Map)) globalThis[ATTEMPTS_GLOBAL] = new Map();
  return globalThis[ATTEMPTS_GLOBAL];
}

export function mayAttemptOccurrence(record, occurrenceKey, now) {
  if (!record || record.occurrenceKey !== occurrenceKey) return true;
  if (record.attempts >= MAX_ATTEMPTS) return false;
  return now - record.lastAttemptAt >= RETRY_BASE_MS * 2 ** (record.attempts - 1);
}

export function nextAttemptRecord(record, occurrenceKey, now) {
  if (!record || record.occurrenceKey !== occurrenceKey) return { occurrenceKey, attempts: 1, lastAttemptAt: now };
  return { occurrenceKey, attempts: record.attempts + 1, lastAttemptAt: now };
}

// ---- time limits ------------------------------------------------------------------------

// Stops only the waiting: the work goes on, and what it settles to afterwards is ignored.
export function withTimeout(promise, ms, message) {
  let timer = null;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

export function generateWithTimeout(work, ms) {
  return withTimeout(work, ms, `generateBriefing timed out after ${ms}ms`);
}

// ---- the tick ---------------------------------------------------------------------------

const errorText = (e) => (e instanceof Error ? e.message : String(e));

export async function summarizeGeneratedBriefing(schedule, briefing) {
  if (briefing.needsAttention.length === 0 && briefing.outstanding.length === 0) return;
  const reduce = (items) => items.map((i) => ({ from: i.from, actionSummary: i.actionSummary ?? "" }));
  const summary = await requestBriefingSummary({
    scheduleId: schedule.id,
    needsAttention: reduce(briefing.needsAttention),
    outstanding: reduce(briefing.outstanding),
    counts: { fyi: briefing.counts.fyi, filtered: briefing.counts.filtered, blocked: briefing.counts.blocked },
    modelConfig: await currentModelConfig(),
  });
  if (summary) await setBriefingCheckpointSummary(briefing.checkpointId, summary);
}

export function defaultSchedulerDeps() {
  const locks = briefingGenerationLocks();
  return {
    listSchedules: listBriefingSchedules,
    latestCheckpoint: latestBriefingCheckpoint,
    latestGlobalCheckpointOccurrenceKey: latestBriefingOccurrenceKey,
    generate: generateBriefing,
    now: () => Date.now(),
    inFlight: locks,
    attempts: briefingSchedulerAttempts(),
    surface: surfaceBriefing,
    summarizeBriefing: summarizeGeneratedBriefing,
  };
}

export async function runBriefingScheduler(deps) {
  const now = deps.now();
  const result = { ran: [], skipped: [], failed: [] };
  const record = deps.recordDiagnostic ?? addDiagnostic;
  const diag = (status, title, detail) => {
    try {
      record({ kind: "briefing", status, title, detail });
    } catch (e) {
      console.error("Failed to record a briefing diagnostic:", e);
    }
  };
  const generationMs = deps.generationTimeoutMs ?? GENERATION_TIMEOUT_MS;
  const surfaceMs = deps.surfaceTimeoutMs ?? SURFACE_TIMEOUT_MS;
  const locks = deps.inFlight;
  const lock = (id) => {
    if (locks.has(id)) return false;
    locks.add(id);
    return true;
  };

  let schedules;
  try {
    schedules = await deps.listSchedules();
    if (!Array.isArray(schedules)) throw new Error("the schedule list is not a list");
  } catch (e) {
    diag("error", "Couldn't check briefing schedules", errorText(e));
    return result;
  }

  const runs = [];
  for (const schedule of schedules) {
    if (schedule.enabled === false) {
      result.skipped.push({ scheduleId: schedule.id, reason: "paused" });
      continue;
    }
    let checkpoint;
    try {
      checkpoint = await deps.latestCheckpoint(schedule.id);
    } catch (e) {
      result.skipped.push({ scheduleId: schedule.id, reason: "checkpoint-lookup-failed" });
      diag("error", "Couldn't check the last briefing for a schedule", `${schedule.label}: ${errorText(e)}`);
      continue;
    }
    const decision = briefingDueDecision(schedule, now, checkpoint);
    if (decision.action === "skip") result.skipped.push({ scheduleId: decision.scheduleId, reason: decision.reason });
    else runs.push({ ...decision, schedule });
  }

  runs.sort((a, b) =>
    a.occurrenceKey === b.occurrenceKey
      ? a.scheduleId.localeCompare(b.scheduleId)
      : a.occurrenceKey < b.occurrenceKey
        ? 1
        : -1,
  );
  const groups = [];
  for (const run of runs) {
    const last = groups[groups.length - 1];
    if (last && last[0].occurrenceKey === run.occurrenceKey) last.push(run);
    else groups.push([run]);
  }

  let greatest = null;
  try {
    greatest = (await deps.latestGlobalCheckpointOccurrenceKey()) ?? null;
  } catch (e) {
    diag("error", "Couldn't check for a more recently generated briefing", errorText(e));
    greatest = null;
  }

  for (const group of groups) {
    const key = group[0].occurrenceKey;
    let groupRan = false;
    for (const run of group) {
      const { schedule, scheduleId } = run;
      if (greatest !== null && greatest > key) {
        result.skipped.push({ scheduleId, reason: "superseded" });
        continue;
      }
      const attempt = deps.attempts.get(scheduleId);
      if (!mayAttemptOccurrence(attempt, key, now)) {
        result.skipped.push({ scheduleId, reason: "attempt-limited" });
        continue;
      }
      if (!lock(scheduleId)) {
        result.skipped.push({ scheduleId, reason: "in-flight" });
        continue;
      }
      // A generation that outlives its limit keeps the lock until it settles, so a later
      // tick cannot start a second one over the same period.
      let work;
      let releaseWhenSettled = false;
      try {
        work = Promise.resolve().then(() => deps.generate(scheduleId, now, key));
        const briefing = await generateWithTimeout(work, generationMs);
        result.ran.push(scheduleId);
        deps.attempts.delete(scheduleId);
        groupRan = true;
        diag("success", "Generated a scheduled briefing", `occurrence ${key}`);
        // Said at once: surfacing and the summary's model call can take many seconds, and a
        // view that is open shows the briefing as soon as it is stored.
        try {
          deps.onGenerated?.(scheduleId);
        } catch (e) {
          console.error("Failed to announce a generated briefing:", e);
        }
        if (schedules.includes(schedule)) {
          try {
            const surfaced = await withTimeout(
              Promise.resolve().then(() => deps.surface(schedule, briefing)),
              surfaceMs,
              `surfacing timed out after ${surfaceMs}ms`,
            );
            if (surfaced?.trayError) {
              diag("error", "Couldn't update the tray with this briefing", `${schedule.label}: ${surfaced.trayError}`);
            }
          } catch (e) {
            diag("error", "Couldn't surface this briefing", `${schedule.label}: ${errorText(e)}`);
          }
          try {
            await deps.summarizeBriefing(schedule, briefing);
          } catch (e) {
            diag("error", "Couldn't generate a summary for this briefing", `${schedule.label}: ${errorText(e)}`);
          }
        }
      } catch (e) {
        const next = nextAttemptRecord(deps.attempts.get(scheduleId), key, now);
        deps.attempts.set(scheduleId, next);
        result.failed.push({ scheduleId, error: errorText(e) });
        diag(
          "error",
          "Scheduled briefing generation failed",
          `occurrence ${key} (attempt ${next.attempts}/${MAX_ATTEMPTS}): ${errorText(e)}`,
        );
        releaseWhenSettled = work !== undefined;
      } finally {
        if (releaseWhenSettled) {
          work.then(
            () => locks.delete(scheduleId),
            () => locks.delete(scheduleId),
          );
        } else {
          locks.delete(scheduleId);
        }
      }
    }
    if (groupRan && (greatest === null || greatest < key)) greatest = key;
  }
  return result;
}

// ---- the driver -------------------------------------------------------------------------

export function useBriefingScheduler(options, onRan) {
  const callback = typeof options === "function" ? options : onRan;
  const onRanRef = useRef(callback);
  onRanRef.current = callback;
  useEffect(() => {
    let mounted = true;
    let running = false;
    // Each briefing is passed on as soon as it is stored, and the tick's list again at its end
    // (by then the summary is stored too).
    const deps = { ...defaultSchedulerDeps(), onGenerated: (id) => mounted && onRanRef.current?.([id]) };
    const tick = () => {
      if (!mounted || running) return;
      running = true;
      runBriefingScheduler(deps)
        .then((result) => {
          if (mounted && result.ran.length > 0) onRanRef.current?.(result.ran);
        })
        .catch((e) => console.error("Briefing scheduler tick failed unexpectedly:", e))
        .finally(() => {
          running = false;
        });
    };
    tick();
    const interval = setInterval(tick, TICK_MS);
    return () => {
      mounted = false;
      clearInterval(interval);
    };
  }, []);
}
