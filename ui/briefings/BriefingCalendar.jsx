// The header control of the Briefings page that shows which run is displayed and opens a
// month calendar of the days with briefings; choosing a run shows that past briefing.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { pushEscapeLayer } from "../app/components/layers.js";
import {
  addMonths,
  briefingCalendarMonth,
  calendarKeyTarget,
  formatLocaleDateTime,
  loadBriefingRunDays,
  loadCheckpointsOnDay,
  monthRange,
  monthStart,
  runsForDay,
} from "./calendar.js";

const WEEKDAY_LETTERS = ["S", "M", "T", "W", "T", "F", "S"];

export function BriefingCalendar({ scheduleLabelsById, earliestKnownMs, currentRunLabel, onSelectRun }) {
  const [open, setOpen] = useState(false);
  const [anchor, setAnchor] = useState(() => monthStart(Date.now()));
  const [runDays, setRunDays] = useState(() => new Set());
  const [runDaysError, setRunDaysError] = useState(null);
  const [selectedDay, setSelectedDay] = useState(null);
  const [dayCheckpoints, setDayCheckpoints] = useState(null);
  const [dayLoading, setDayLoading] = useState(false);
  const [dayError, setDayError] = useState(null);
  const [focusedDay, setFocusedDay] = useState(null);
  const requests = useRef(0);
  const triggerRef = useRef(null);
  const gridRef = useRef(null);

  const close = (returnFocus = true) => {
    setOpen(false);
    if (returnFocus) triggerRef.current?.focus();
  };
  const escapeRef = useRef(null);
  escapeRef.current = () => close(true);
  useEffect(() => (open ? pushEscapeLayer(escapeRef) : undefined), [open]);

  useEffect(() => {
    if (!open) return undefined;
    let live = true;
    setRunDaysError(null);
    const { startMs, endMs } = monthRange(anchor);
    loadBriefingRunDays(startMs, endMs)
      .then((days) => {
        if (live) setRunDays(days);
      })
      .catch((e) => {
        console.error("Failed to load briefing run days:", e);
        if (live) {
          setRunDays(new Set());
          setRunDaysError("Couldn't load which days have briefings.");
        }
      });
    return () => {
      live = false;
    };
  }, [open, anchor]);

  const now = Date.now();
  const model = briefingCalendarMonth(anchor, now, earliestKnownMs ?? null, runDays, selectedDay);
  const cells = model.weeks.flat();

  useLayoutEffect(() => {
    if (!open || !focusedDay) return;
    gridRef.current?.querySelector(`[data-day="${focusedDay}"]`)?.focus();
  }, [open, focusedDay, anchor]);

  const toggle = () => {
    if (open) return close(true);
    setAnchor(monthStart(Date.now()));
    setSelectedDay(null);
    setDayCheckpoints(null);
    setDayError(null);
    setRunDaysError(null);
    setOpen(true);
  };

  const changeMonth = (n) => {
    const next = addMonths(anchor, n);
    setAnchor(next);
    const d = new Date(next);
    setFocusedDay(`${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-01`);
    requests.current += 1;
    setSelectedDay(null);
    setDayCheckpoints(null);
    setDayError(null);
    setDayLoading(false);
  };

  const chooseDay = (cell) => {
    if (cell.isDisabled) return;
    const mine = ++requests.current;
    setSelectedDay(cell.key);
    setFocusedDay(cell.key);
    setDayCheckpoints(null);
    setDayError(null);
    setDayLoading(true);
    loadCheckpointsOnDay(cell.key)
      .then((list) => {
        if (mine === requests.current) setDayCheckpoints(list);
      })
      .catch((e) => {
        console.error("Failed to load briefing runs for a day:", e);
        if (mine === requests.current) setDayError("Couldn't load that day's briefings.");
      })
      .finally(() => {
        if (mine === requests.current) setDayLoading(false);
      });
  };

  const onCellKey = (e, index) => {
    if (e.key === "PageUp" || e.key === "PageDown") {
      const n = e.key === "PageUp" ? -1 : 1;
      if ((n < 0 && model.canGoPrev) || (n > 0 && model.canGoNext)) {
        e.preventDefault();
        changeMonth(n);
      }
      return;
    }
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      chooseDay(cells[index]);
      return;
    }
    const target = calendarKeyTarget(e.key, index, cells.length);
    if (target === null) return;
    e.preventDefault();
    setFocusedDay(cells[target].key);
  };

  const tabbable = (cell) =>
    focusedDay ? cell.key === focusedDay : cell.key === selectedDay || (selectedDay == null && cell.isToday);

  const rows = dayCheckpoints ? runsForDay(dayCheckpoints, scheduleLabelsById) : [];
  return (
    <div className="briefing-calendar no-print">
      <div className="caption muted small">Showing</div>
      <button
        ref={triggerRef}
        type="button"
        className="btn btn-secondary calendar-trigger"
        aria-haspopup="dialog"
        aria-expanded={open}
        aria-label={`Choose a briefing run. Currently showing ${currentRunLabel}`}
        onClick={toggle}
      >
        <svg className="icon" viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" strokeWidth="1.8" aria-hidden="true" focusable="false">
          <rect x="3.5" y="5" width="17" height="15" rx="2" />
          <path d="M3.5 10h17M8 3v4M16 3v4" />
        </svg> <span className="tabular">{currentRunLabel}</span>{" "}
        <span aria-hidden="true">{"\u25BE"}</span>
      </button>
      {open ? (
        <>
          <div className="calendar-backdrop" style={{ position: "fixed", inset: 0 }} onClick={() => close(false)} />
          <div className="calendar-popover" role="dialog" aria-label="Browse past briefings" style={{ width: "320px" }}>
            <div className="calendar-head">
              <button type="button" aria-label="Previous month" disabled={!model.canGoPrev} onClick={() => changeMonth(-1)}>
                {"\u2039"}
              </button>
              <span id="briefing-calendar-month">{model.label}</span>
              <button type="button" aria-label="Next month" disabled={!model.canGoNext} onClick={() => changeMonth(1)}>
                {"\u203A"}
              </button>
            </div>
            {runDaysError ? <p role="alert">{runDaysError}</p> : null}
            <div role="grid" aria-labelledby="briefing-calendar-month" ref={gridRef}>
              <div role="row">
                {WEEKDAY_LETTERS.map((l, i) => (
                  <span key={i} role="columnheader">
                    {l}
                  </span>
                ))}
              </div>
              {model.weeks.map((week, w) => (
                <div role="row" key={w}>
                  {week.map((cell, d) => {
                    const index = w * 7 + d;
                    return (
                      <button
                        key={cell.key}
                        type="button"
                        role="gridcell"
                        data-day={cell.key}
                        aria-selected={cell.isSelected}
                        aria-disabled={cell.isDisabled}
                        aria-label={`${cell.hasRun ? "Briefing on " : "No briefing "}${cell.key}`}
                        tabIndex={tabbable(cell) ? 0 : -1}
                        className={`calendar-day${cell.hasRun && cell.inCurrentMonth ? " has-run" : ""}${cell.isSelected ? " selected" : ""}`}
                        onFocus={() => setFocusedDay(cell.key)}
                        onClick={() => chooseDay(cell)}
                        onKeyDown={(e) => onCellKey(e, index)}
                      >
                        {cell.inCurrentMonth ? cell.day : ""}
                      </button>
                    );
                  })}
                </div>
              ))}
            </div>
            {selectedDay ? (
              <section className="calendar-day-runs">
                <h3>{selectedDay}</h3>
                {dayLoading ? (
                  <p>Loading{"\u2026"}</p>
                ) : dayError ? (
                  <p role="alert">
                    {dayError}{" "}
                    <button type="button" onClick={() => chooseDay(cells.find((c) => c.key === selectedDay) ?? { key: selectedDay })}>
                      Try again
                    </button>
                  </p>
                ) : rows.length > 0 ? (
                  rows.map((r) => (
                    <button
                      key={r.checkpointId}
                      type="button"
                      className="calendar-run"
                      onClick={() => {
                        const cp = dayCheckpoints.find((c) => c.id === r.checkpointId);
                        if (cp) onSelectRun?.(cp);
                        close(true);
                      }}
                    >
                      {r.scheduleLabel} {"\u00B7"} {formatLocaleDateTime(r.generatedAt)}
                    </button>
                  ))
                ) : (
                  <p>No briefings on this day.</p>
                )}
              </section>
            ) : null}
          </div>
        </>
      ) : null}
    </div>
  );
}
