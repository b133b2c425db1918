// Browser tests of the Briefings tab, run by run.mjs with its helpers. The briefing
// commands are answered from in-memory stores shaped like the native ones, installed into
// the fake native side from the page.
import { join } from "node:path";
import { shotChecked } from "./layout.mjs";

// Runs in the page: briefing stores and their command handlers.
export function installBriefingStores(seed) {
  const state = { schedules: [], checkpoints: [], records: [], bodies: {}, tray: {}, opened: [], ...seed };
  window.__briefings = state;
  const h = window.__fake.handlers;
  const byId = (id) => state.schedules.find((s) => s.id === id);
  h.list_briefing_schedules = () => state.schedules;
  h.create_briefing_schedule = (a) => {
    const s = { ...a, createdAt: Date.now(), updatedAt: Date.now() };
    state.schedules.push(s);
    return s;
  };
  h.update_briefing_schedule = (p) => {
    const s = byId(p.id);
    if (!s) throw `no schedule with id ${p.id}`;
    Object.assign(s, p, { updatedAt: Date.now() });
    return { ...s };
  };
  h.delete_briefing_schedule = ({ id }) => {
    const n = state.schedules.length;
    state.schedules = state.schedules.filter((s) => s.id !== id);
    return state.schedules.length < n;
  };
  h.latest_briefing_checkpoint = ({ scheduleId }) =>
    state.checkpoints.filter((c) => c.scheduleId === scheduleId).sort((a, b) => b.generatedAt - a.generatedAt)[0] ?? null;
  h.latest_briefing_checkpoint_occurrence_key = () =>
    state.checkpoints.map((c) => c.occurrenceKey).filter(Boolean).sort().at(-1) ?? null;
  h.earliest_briefing_checkpoint_ms = () => (state.checkpoints.length ? Math.min(...state.checkpoints.map((c) => c.generatedAt)) : null);
  h.briefing_run_days = () => [];
  h.record_briefing_checkpoint = ({ checkpoint }) => {
    state.checkpoints.push(checkpoint);
    return null;
  };
  h.set_briefing_checkpoint_summary = () => true;
  h.query_briefing_records = ({ start, end }) => state.records.filter((r) => r.ts >= start && r.ts <= end);
  h.list_open_briefing_actions = () => state.records.filter((r) => r.actionStatus === "open");
  h.get_briefing_records_by_ids = ({ ids }) => state.records.filter((r) => ids.includes(r.id));
  const setStatus = (id, status, at) => {
    const r = state.records.find((x) => x.id === id);
    if (!r) return false;
    r.actionStatus = status;
    if (at === undefined) delete r.resolvedAt;
    else r.resolvedAt = at;
    return true;
  };
  h.resolve_briefing_action = ({ id, resolvedAt }) => setStatus(id, "completed", resolvedAt);
  h.dismiss_briefing_action = ({ id, dismissedAt }) => setStatus(id, "dismissed", dismissedAt);
  h.reopen_briefing_action = ({ id }) => setStatus(id, "open", undefined);
  h.get_briefing_body = ({ id }) => state.bodies[id] ?? null;
  h.set_tray_briefing_status = ({ scheduleId, detail }) => {
    state.tray[scheduleId] = detail;
    return null;
  };
  h.clear_tray_briefing_status = ({ scheduleId }) => {
    delete state.tray[scheduleId];
    return null;
  };
  h.refresh_briefing_tray = () => null;
  h["plugin:opener|open_url"] = ({ url }) => {
    state.opened.push(url);
    return null;
  };
}

const schedule = (id, label, hour, minute, more = {}) => ({
  id, label, hour, minute, enabled: true, trayStatusEnabled: false, desktopNotificationsEnabled: false,
  createdAt: 0, updatedAt: 0, ...more,
});

export function briefingsTests({ openApp, expectText, assert, artifacts }) {
  const openBriefings = async (seed, storage) => {
    const opened = await openApp(storage);
    await opened.page.evaluate(installBriefingStores, seed);
    await opened.page.click('[data-tab="briefings"]');
    return opened;
  };
  const calls = (page, cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

  return [
    [
      "briefings: first run, custom card, a long name kept as 60, minute edit, pause with tray, delete the selected of two",
      async () => {
        const { page, errors } = await openBriefings({});
        await expectText(page, ".suggestions-panel h2", "You don't have any briefings yet");
        await shotChecked(page, join(artifacts, "briefings-first-run.png"));
        // The starting points side by side: their time fields and buttons share one line
        // whatever the length of each description.
        const rows = await page.$$eval(".suggestion-card", (cards) =>
          cards.map((c) => [c.querySelector('input[type="time"]'), c.querySelector("button")].map((e) => Math.round(e.getBoundingClientRect().top))),
        );
        assert(rows.length === 4 && rows.every((r) => r.join() === rows[0].join()), `time field and button tops: ${JSON.stringify(rows)}`);
        await page.getByRole("button", { name: "Create Custom briefing" }).click();
        await page.getByRole("tab", { name: "Custom at 9:00 AM" }).waitFor();
        await page.getByRole("button", { name: "Add another briefing" }).click();
        await page.getByRole("textbox", { name: "Morning briefing name" }).fill("n".repeat(70));
        await page.getByRole("button", { name: "Create Morning briefing" }).click();
        await page.getByRole("tab", { name: `${"n".repeat(60)} at 7:30 AM` }).waitFor();
        const stored = await page.evaluate(() => window.__briefings.schedules.map((s) => s.label));
        assert(stored[0] === "Custom" && stored[1] === "n".repeat(60), `labels: ${stored.join(",")}`);

        const morning = `${"n".repeat(60)} at 7:30 AM`;
        await page.getByRole("button", { name: `Edit schedule for ${morning}` }).click();
        await page.getByLabel(`${morning} briefing time`).fill("07:45");
        await page.getByRole("button", { name: `Save changes to ${morning}` }).click();
        const morning45 = `${"n".repeat(60)} at 7:45 AM`;
        await page.getByRole("tab", { name: morning45 }).waitFor();
        const updates = await calls(page, "update_briefing_schedule");
        assert(JSON.stringify(updates[0]) === JSON.stringify({ id: updates[0].id, minute: 45 }), `update: ${JSON.stringify(updates)}`);

        await page.getByRole("button", { name: `Edit schedule for ${morning45}` }).click();
        await page.locator('input[type="checkbox"][id^="briefing-edit-tray-"]').check();
        await page.waitForFunction(() => window.__briefings.schedules[1].trayStatusEnabled === true);
        await page.getByRole("button", { name: `Pause ${morning45}` }).click();
        await expectText(page, ".briefing-view", "Resume this briefing to generate one now.");
        assert((await calls(page, "clear_tray_briefing_status")).length === 1, "pausing with tray status clears it");
        // A 60-letter name is cut in its tab, which stays a tab's size beside the others.
        const tab = await page.getByRole("tab", { name: morning45 }).evaluate((el) => {
          const name = el.querySelector(".schedule-tab-name");
          return { width: el.getBoundingClientRect().width, cut: name.scrollWidth > name.clientWidth, title: name.title };
        });
        assert(tab.width <= 320 && tab.cut && tab.title === "n".repeat(60), `long-named tab: ${JSON.stringify(tab)}`);
        await shotChecked(page, join(artifacts, "briefings-editor.png"));

        await page.getByRole("button", { name: `Delete ${morning45}` }).click();
        await page.getByRole("alertdialog").getByRole("button", { name: "Delete" }).click();
        await expectText(page, '[role="status"]', "That briefing was deleted. Pick another one above, or create a new one.");
        const selected = await page.getByRole("tab", { name: "Custom at 9:00 AM" }).getAttribute("aria-selected");
        assert(selected === "true", "the remaining schedule is selected");
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ],
    [
      "briefings: Generate now without a key asks no model, done and undo move the count",
      async () => {
        const now = Date.now();
        const modelRequests = [];
        const { page, errors } = await openBriefings({
          schedules: [schedule("s1", "Morning", 7, 30)],
          records: [
            { id: "r1", ts: now - 60_000, accountId: "acc-3", messageId: "AAMk=1", from: "Ann Lee <ann@example.com>", subject: "Lease",
              disposition: "allowed", needsAction: true, actionStatus: "open", actionSummary: "Sign the lease", importance: "high",
              analysisSource: "model", schemaVersion: 1 },
          ],
        });
        page.on("request", (r) => {
          if (!r.url().startsWith("http://127.0.0.1")) modelRequests.push(r.url());
        });
        await page.getByRole("button", { name: "Generate briefing now for Morning at 7:30 AM" }).click();
        await expectText(page, ".briefing-summary", "One thing needs you. Tovrand didn't filter or block anything.");
        assert(modelRequests.length === 0, `requests: ${modelRequests.join(", ")}`);
        await shotChecked(page, join(artifacts, "briefings-generated.png"));
        const count = () => page.locator(".briefing-section-header", { hasText: "Needs you" }).locator(".briefing-section-count").textContent();
        await page.getByRole("button", { name: 'Mark "Sign the lease" from Ann Lee as done' }).last().click();
        await expectText(page, ".briefing-item.closed", "Marked done");
        assert((await count()) === "0", "count after done");
        await shotChecked(page, join(artifacts, "briefings-done.png"));
        await page.getByRole("button", { name: 'Undo marking "Sign the lease" from Ann Lee as done' }).click();
        await page.waitForFunction(() => !document.querySelector(".briefing-item.closed"));
        assert((await count()) === "1", "count after undo");
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ],
    [
      "briefings: a past briefing with records gone, hostile stored text shown as text, links only through the opener",
      async () => {
        const now = Date.now();
        const rec = (id, more = {}) => ({
          id, ts: now - 10_000, accountId: "acc-1", messageId: `<${id}@x>`, from: `Sender ${id} <${id}@example.com>`, subject: id,
          disposition: "allowed", needsAction: true, actionStatus: "open", actionSummary: `Do ${id}`, analysisSource: "model",
          schemaVersion: 1, ...more,
        });
        const blocks = JSON.stringify([
          { kind: "paragraph", children: [{ kind: "text", text: '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>' }] },
          { kind: "paragraph", children: [{ kind: "link", text: "click", href: "javascript:window.__pwned=3" }, { kind: "text", text: " \u202Etxt.exe" }] },
          { kind: "paragraph", children: [{ kind: "link", text: "Pay here", href: "https://pay.example/x" }] },
        ]);
        const { page, errors } = await openBriefings({
          schedules: [schedule("s1", "Morning", 0, 0)],
          checkpoints: [{
            id: "s1:1:1", scheduleId: "s1", generatedAt: now - 1000, periodStart: now - 86_400_000, periodEnd: now - 1000,
            counts: { newActions: 3, outstandingActions: 0, fyi: 0, filtered: 0, blocked: 0 },
            newRecordIds: ["r1", "r2", "r3", "gone1", "gone2"], carriedOverActionIds: [], schemaVersion: 1,
            occurrenceKey: (() => {
              const d = new Date();
              const p = (n) => String(n).padStart(2, "0");
              return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T00:00`;
            })(),
          }],
          records: [rec("r1"), rec("r2"), rec("r3")],
          bodies: { r1: { id: "r1", ts: 1, text: "plain", blocks, schemaVersion: 1 } },
        });
        await expectText(page, ".notice", "2 of 5 records from this briefing are no longer available.");
        await page.getByRole("button", { name: 'Read the message for "Do r1" from Sender r1' }).click();
        const dialog = page.getByRole("dialog");
        await dialog.getByText("Pay here").waitFor();
        const inDialog = await dialog.evaluate((d) => ({ tags: d.querySelectorAll("img, script").length, text: d.textContent }));
        assert(inDialog.tags === 0, "no markup from the message");
        assert(inDialog.text.includes('<script>window.__pwned=2</script>') && inDialog.text.includes(" txt.exe") && !inDialog.text.includes("\u202E"), "shown as text, without the override");
        await shotChecked(page, join(artifacts, "briefings-reader.png"));
        const url = page.url();
        const pages = page.context().pages().length;
        await dialog.getByText("Pay here").click({ button: "middle" });
        await dialog.getByText("Pay here").click();
        await page.waitForTimeout(100);
        const opened = await page.evaluate(() => window.__briefings.opened);
        assert(JSON.stringify(opened) === JSON.stringify(["https://pay.example/x", "https://pay.example/x"]), `opened: ${opened}`);
        assert(page.url() === url && page.context().pages().length === pages, "the page never navigates");
        assert((await page.evaluate(() => window.__pwned)) === undefined, "nothing of the message ran");
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ],
    [
      "briefings: calendar keys choose a day, a deleted schedule's run is named, a run opens as a past briefing",
      async () => {
        const now = Date.now();
        const key = (() => {
          const d = new Date();
          const p = (n) => String(n).padStart(2, "0");
          return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
        })();
        const cp = (id, scheduleId, generatedAt) => ({
          id, scheduleId, generatedAt, periodStart: generatedAt - 86_400_000, periodEnd: generatedAt,
          counts: { newActions: 0, outstandingActions: 0, fyi: 0, filtered: 0, blocked: 0 },
          newRecordIds: [], carriedOverActionIds: [], schemaVersion: 1, occurrenceKey: "2000-01-01T07:30",
        });
        const { page, errors } = await openBriefings({
          schedules: [schedule("s1", "Morning", 7, 30)],
          checkpoints: [cp("c-old", "gone", now - 2000), cp("c-morning", "s1", now - 1000)],
        });
        await page.evaluate((day) => {
          window.__fake.handlers.briefing_run_days = () => [day];
          window.__fake.handlers.briefing_checkpoints_on_day = (args) => (args.day === day ? window.__briefings.checkpoints : []);
        }, key);
        const trigger = page.getByRole("button", { name: "Choose a briefing run. Currently showing No briefing yet" });
        await trigger.click();
        const today = page.getByRole("gridcell", { name: `Briefing on ${key}` });
        await today.waitFor();
        await today.focus();
        await page.keyboard.press("ArrowLeft");
        await page.keyboard.press("ArrowRight");
        assert((await page.evaluate(() => document.activeElement.dataset.day)) === key, "focus back on today");
        await page.keyboard.press("Enter");
        await expectText(page, ".calendar-day-runs", "Deleted briefing");
        await shotChecked(page, join(artifacts, "briefings-calendar.png"));
        const calls = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === "briefing_checkpoints_on_day").map((c) => c.args));
        assert(calls[0].day === key && calls[0].tzOffsetMinutes === -new Date().getTimezoneOffset(), JSON.stringify(calls));
        await page.locator(".calendar-run", { hasText: "Morning" }).click();
        await page.getByRole("button", { name: "Back to today" }).waitFor();
        // The header now names the run shown, and the focus is back on its button.
        const label = await page.getAttribute(".calendar-trigger", "aria-label");
        assert(!label.endsWith("No briefing yet"), label);
        assert((await page.evaluate(() => document.activeElement.classList.contains("calendar-trigger"))) === true, "focus returns");
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ],
    [
      "briefings: demo mode shows the morning briefing 2/1/1/3 without native briefing calls",
      async () => {
        const { page, errors } = await openBriefings({}, {
          "tovrand:onboardingComplete": "true",
          "tovrand:settings": JSON.stringify({ demoMode: true }),
        });
        await page.getByRole("tab", { name: "Morning at 7:30 AM" }).click();
        await expectText(page, ".briefing-summary", "Two things need you, and one has been waiting. Tovrand handled 3 messages without asking.");
        const counts = await page.$$eval(".briefing-section-header", (hs) => hs.map((h) => h.textContent));
        assert(counts.join("|") === "Needs you2|Still waiting1|Worth knowing1|Handled quietly3", `sections: ${counts.join("|")}`);
        await shotChecked(page, join(artifacts, "briefings-demo.png"));
        // The background scheduler still reads the real schedules; no demo datum goes out.
        const briefingCalls = await page.evaluate(() =>
          window.__fake.calls
            .filter((c) => JSON.stringify(c.args ?? {}).includes("demo-") || /records|body|action|checkpoint$/.test(c.cmd))
            .map((c) => c.cmd),
        );
        assert(briefingCalls.length === 0, `calls: ${briefingCalls.join(", ")}`);
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ],
  ];
}
