// The layout check: every tab, the wizard's steps and the main dialogs at the window's
// default size (920 x 760), with two enabled accounts of different providers, auto-reply
// on and a failed status with a long reason. A screenshot alone lets a covered tab, a cut
// column or an unstyled button through; this reads the boxes and the computed styles:
//   - no element's box extends past the viewport, except inside a scrolling container,
//     and nothing is pushed out sideways inside one (no view scrolls sideways);
//   - no image or icon is larger than its container;
//   - text cut with an ellipsis can still be read (a title holds it whole);
//   - every button and text field wears the app's styles, not the browser's defaults;
//   - no page element crosses an open dialog.
// The screenshots are kept for review next to the other tests' ones.
import { join } from "node:path";

export const WINDOW = { width: 920, height: 760 };

const LONG_REASON =
  "IDLE wait failed: the server closed the connection after 29 minutes without a tagged answer " +
  "(imap.mail.me.com:993, TLS session resumed, last command DONE); reconnecting in 2 minutes";

// Runs in the page: every layout fault under `root` (the document unless given), as text.
// Elements that are not rendered, or hidden for screen readers only, are left out.
function inspectLayout() {
  const faults = [];
  const vw = document.documentElement.clientWidth;
  const vh = document.documentElement.clientHeight;
  const SLACK = 1;
  const name = (el) => {
    const cls = typeof el.className === "string" && el.className.trim() ? `.${el.className.trim().split(/\s+/).join(".")}` : "";
    const text = (el.textContent || "").trim().replace(/\s+/g, " ").slice(0, 40);
    return `<${el.tagName.toLowerCase()}${cls}>${text ? ` "${text}"` : ""}`;
  };
  const shown = (el) => {
    if (el.closest("[hidden], .visually-hidden, [aria-hidden='true'].is-invisible")) return false;
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) return false;
    if (r.width <= 1 && r.height <= 1) return false; // hidden for screen readers only
    const s = getComputedStyle(el);
    return s.visibility !== "hidden" && s.display !== "contents" && s.clip !== "rect(0px, 0px, 0px, 0px)";
  };
  // An element that moves on purpose (the indeterminate bar, a spinner, a stamp that turns
  // in) is left to its own container.
  const moving = (el) => el.closest(".progress-slider, .stamp-layer, .spinner");
  const clips = (s) => s.overflowX !== "visible" || s.overflowY !== "visible";
  const clipOf = (el) => {
    for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
      if (getComputedStyle(p).position === "fixed" && !clips(getComputedStyle(p))) return null;
      if (clips(getComputedStyle(p))) return p;
    }
    return null;
  };
  const all = [...document.body.querySelectorAll("*")].filter(
    (el) => !(el.closest("svg") && el.tagName !== "svg") && el.id !== "__layout_bare",
  );
  const reported = new Set();
  const report = (el, text) => {
    for (let p = el.parentElement; p; p = p.parentElement) if (reported.has(p)) return;
    reported.add(el);
    faults.push(`${name(el)}: ${text}`);
  };

  // 1. Boxes past the viewport or pushed out sideways.
  if (document.documentElement.scrollWidth > vw + SLACK) faults.push(`the page scrolls sideways by ${document.documentElement.scrollWidth - vw}px`);
  for (const el of all) {
    if (!shown(el) || moving(el)) continue;
    const s = getComputedStyle(el);
    if (clips(s) && el.scrollWidth > el.clientWidth + SLACK && !(s.textOverflow === "ellipsis" && el.children.length === 0)) {
      report(el, `holds ${el.scrollWidth}px in ${el.clientWidth}px (cut or scrolled sideways)`);
    }
    const r = el.getBoundingClientRect();
    const box = `box ${Math.round(r.left)},${Math.round(r.top)}–${Math.round(r.right)},${Math.round(r.bottom)}`;
    const clip = clipOf(el);
    if (!clip && s.position !== "fixed") {
      if (r.left < -SLACK || r.top < -SLACK || r.right > vw + SLACK || r.bottom > vh + SLACK) {
        report(el, `${box} passes the ${vw}x${vh} viewport`);
      }
    } else if (clip && s.position !== "fixed") {
      // A container that clips without scrolling hides what passes its edge for good.
      const cs = getComputedStyle(clip);
      const c = clip.getBoundingClientRect();
      const cutX = !/auto|scroll/.test(cs.overflowX) && (r.left < c.left - SLACK || r.right > c.right + SLACK);
      const cutY = !/auto|scroll/.test(cs.overflowY) && (r.top < c.top - SLACK || r.bottom > c.bottom + SLACK);
      if ((cutX || cutY) && r.width > 0 && r.height > 0 && !(r.right <= c.left || r.left >= c.right || r.bottom <= c.top || r.top >= c.bottom && !cutX)) {
        report(el, `${box} cut by ${name(clip)} (${Math.round(c.left)},${Math.round(c.top)}–${Math.round(c.right)},${Math.round(c.bottom)}), which does not scroll`);
      }
    }
  }

  // 2. Images and icons no larger than what holds them.
  for (const el of document.body.querySelectorAll("img, svg, [role='img']")) {
    if (el.parentElement?.closest("svg") || !shown(el) || moving(el)) continue;
    const r = el.getBoundingClientRect();
    let box = el.parentElement;
    while (box && getComputedStyle(box).display === "contents") box = box.parentElement;
    const p = box.getBoundingClientRect();
    if (r.width > p.width + SLACK || r.height > p.height + SLACK) {
      report(el, `${Math.round(r.width)}x${Math.round(r.height)} image in a ${Math.round(p.width)}x${Math.round(p.height)} container ${name(box)}`);
    }
    // A picture meant as an icon (a chart may be wide) never takes half the window.
    const iconLike = el.tagName === "IMG" || el.classList.contains("icon");
    if (iconLike && (r.width > vw / 2 || r.height > vh / 2)) report(el, `${Math.round(r.width)}x${Math.round(r.height)} image`);
  }

  // 3. Text cut with an ellipsis keeps a way to read it.
  for (const el of all) {
    if (!shown(el)) continue;
    const s = getComputedStyle(el);
    if (s.textOverflow !== "ellipsis" || s.overflowX === "visible" || el.scrollWidth <= el.clientWidth + SLACK) continue;
    const text = el.textContent.trim();
    const holder = el.closest("[title]");
    if (!holder || !holder.getAttribute("title").includes(text)) report(el, "text cut with an ellipsis and no title holding it");
  }

  // 3b. No missing glyph: each symbol outside ASCII drawn in its element's font differs from
  // the box a font draws for a character it lacks.
  const canvas = document.createElement("canvas");
  canvas.width = 48;
  canvas.height = 48;
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  const draw = (font, ch) => {
    ctx.clearRect(0, 0, 48, 48);
    ctx.font = font;
    ctx.fillText(ch, 4, 36);
    return ctx.getImageData(0, 0, 48, 48).data.join(",");
  };
  const missing = new Map();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    const el = t.parentElement;
    if (!el || !shown(el) || !/[^\x00-\x7f\u00a0-\u00ff\u2000-\u206f]/.test(t.data)) continue;
    const s = getComputedStyle(el);
    const font = `${s.fontStyle} ${s.fontWeight} 32px ${s.fontFamily}`;
    const notdef = draw(font, "\u{10FFFD}");
    for (const ch of new Set([...t.data].filter((c) => /[^\x00-\x7f\u00a0-\u00ff\u2000-\u206f]/.test(c)))) {
      const key = `${font}|${ch}`;
      if (!missing.has(key)) missing.set(key, draw(font, ch) === notdef);
      if (missing.get(key)) report(el, `"${ch}" (U+${ch.codePointAt(0).toString(16).toUpperCase()}) has no glyph in the page's fonts`);
    }
  }

  // 4. Controls in the app's styles: compared with the same control in a page without styles.
  let bare = document.getElementById("__layout_bare");
  if (!bare) {
    bare = document.createElement("iframe");
    bare.id = "__layout_bare";
    bare.style.cssText = "position:absolute;left:-10000px;top:0;width:400px;height:200px;border:0";
    document.body.appendChild(bare);
  }
  const doc = bare.contentDocument;
  const uaStyle = (el) => {
    const twin = doc.createElement(el.tagName);
    if (el.tagName === "INPUT") twin.type = el.type;
    doc.body.appendChild(twin);
    const s = getComputedStyle(twin);
    const out = { bg: s.backgroundColor, border: `${s.borderTopStyle} ${s.borderTopWidth} ${s.borderTopColor}`, radius: s.borderTopLeftRadius, accent: s.accentColor, appearance: s.appearance };
    twin.remove();
    return out;
  };
  for (const el of document.body.querySelectorAll("button, input, select, textarea")) {
    if (!shown(el) || el.type === "hidden" || el.type === "file") continue;
    const s = getComputedStyle(el);
    const ua = uaStyle(el);
    if (el.type === "checkbox" || el.type === "radio" || el.type === "range") {
      if (s.appearance === ua.appearance && s.accentColor === ua.accent) report(el, "a browser-default control (no accent colour, no own look)");
      continue;
    }
    const own = { bg: s.backgroundColor, border: `${s.borderTopStyle} ${s.borderTopWidth} ${s.borderTopColor}`, radius: s.borderTopLeftRadius };
    if (own.bg === ua.bg && own.border === ua.border && own.radius === ua.radius) report(el, `browser-default ${el.tagName.toLowerCase()} (${own.bg}, ${own.border})`);
  }

  // 5. Nothing crosses an open dialog: every point of its box hits the dialog.
  for (const dialog of document.querySelectorAll("[role='dialog'], [role='alertdialog']")) {
    if (!shown(dialog)) continue;
    const r = dialog.getBoundingClientRect();
    const hits = [];
    for (let i = 0; i <= 8; i++) {
      for (let j = 0; j <= 8; j++) {
        // 16px in from the edges: clear of the rounded corners.
        const x = Math.min(vw - 1, Math.max(0, r.left + 16 + ((r.width - 32) * i) / 8));
        const y = Math.min(vh - 1, Math.max(0, r.top + 16 + ((r.height - 32) * j) / 8));
        const hit = document.elementFromPoint(x, y);
        if (hit && !dialog.contains(hit)) hits.push(`${name(hit)} at ${Math.round(x)},${Math.round(y)}`);
      }
    }
    if (hits.length > 0) report(dialog, `crossed by ${[...new Set(hits)].slice(0, 3).join("; ")}`);
    if (r.bottom > vh + SLACK || r.right > vw + SLACK || r.top < -SLACK || r.left < -SLACK) report(dialog, "the dialog passes the window");
  }
  return faults;
}


// Waits for the finite animations and transitions running now (a dialog sliding in, a bar
// filling) and two frames, so the boxes read are the ones that stay.
async function settle(page) {
  await page.evaluate(async () => {
    const running = document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity);
    await Promise.all(running.map((a) => a.finished.catch(() => null)));
    await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
  });
}

// Runs in the page: the tab panel shown and its heading.
function shownPanel() {
  const panel = document.querySelector(".tab-panel:not([hidden])");
  const h1 = panel?.querySelector("h1, h2");
  const r = h1?.getBoundingClientRect();
  const p = panel?.getBoundingClientRect();
  return {
    heading: h1 && r.width > 0 ? h1.textContent.trim() : null,
    insetLeft: h1 && r.width > 0 ? Math.round(r.left - p.left) : null,
  };
}

const CONTACTS = {
  prefs: { defaultContactState: "rules" },
  contacts: [
    ["Ann Example", "ann@example.com", "gmail", "maria.lindqvist@gmail.com"],
    ["Bert Longname-Svensson of the Very Long Surname", "bert.longname-svensson@a-rather-long-domain.example", "icloud", "m.lindqvist@icloud.com"],
  ].map(([name, email, kind, account]) => ({
    id: email,
    name,
    emails: [email],
    state: "rules",
    sources: [{ kind, account_email: account }],
    firstSeenAt: "2025-01-01T00:00:00Z",
    lastSyncedAt: "2025-01-01T00:00:00Z",
  })),
};

// For the other browser tests: keeps the screenshot and fails on what the layout check finds
// in it, so a picture taken is a picture asserted.
export async function shotChecked(page, path) {
  await settle(page);
  await page.screenshot({ path });
  const faults = await page.evaluate(inspectLayout);
  if (faults.length > 0) {
    for (const f of faults) console.log(`     ${f}`);
    throw new Error(`${faults.length} layout faults in ${path} (listed above)`);
  }
}

export function layoutTests({ openApp, assert, artifacts, fakeModel, installBriefingStores }) {
  // run.mjs shows only the head of a failure: the faults are listed in full first.
  function report(faults) {
    for (const f of faults) console.log(`     ${f}`);
    assert(faults.length === 0, `${faults.length} layout faults (listed above); screenshots in ${artifacts}`);
  }
  // Checks the page as it stands and keeps its picture; the faults name the view.
  async function check(page, label) {
    await settle(page);
    await page.screenshot({ path: join(artifacts, `layout-${label}.png`) });
    const faults = await page.evaluate(inspectLayout);
    return faults.map((f) => `${label}: ${f}`);
  }

  // Two enabled accounts of different providers (Gmail, iCloud) besides a disabled one, a
  // model configured, two synced contacts and one briefing that has not run yet.
  async function openSetUp(storage = {}) {
    const opened = await openApp(
      {
        "tovrand:onboardingComplete": "true",
        "tovrand:modelConfig": JSON.stringify({ provider: "anthropic", model: "claude-haiku-4-5-20251001", ollamaModel: "qwen3" }),
        ...storage,
      },
      { viewport: WINDOW, modelKey: "sk-e2e-key" },
    );
    const { page } = opened;
    await page.evaluate((contacts) => {
      const state = window.__fake.state;
      window.__fake.handlers.update_account_preferences = (args) => {
        const a = state.accounts.find((x) => x.id === args.id);
        for (const [k, v] of Object.entries(args)) if (k !== "id" && v !== undefined && v !== null) a[k] = v;
        return { ...a };
      };
      state.contactsStore = contacts;
      window.__tovrandEvent("contacts:sync_completed", JSON.stringify({ state: contacts, results: [] }));
    }, CONTACTS);
    await page.evaluate(installBriefingStores, {
      schedules: [{ id: "morning", name: "Morning", hour: 7, minute: 30, enabled: true, createdAt: 1, updatedAt: 1 }],
    });
    return opened;
  }

  // Auto-reply switched on for the iCloud account through its switch; Gmail's watcher failed
  // with a long reason.
  async function accountsReady(page) {
    await page.click('[data-tab="accounts"]');
    await page.waitForSelector('tr[data-account-id="acc-2"] .autoreply-switch');
    const toggle = page.locator('tr[data-account-id="acc-2"] .autoreply-switch');
    if ((await toggle.getAttribute("aria-checked")) !== "true") await toggle.click();
    await page.waitForSelector('tr[data-account-id="acc-2"] .autoreply-switch[aria-checked="true"]');
    await page.evaluate((reason) => window.__fake.status("acc-1", "error", reason), LONG_REASON);
    await page.waitForSelector('tr[data-account-id="acc-1"] .account-status-message');
  }

  async function dialog(page, label, open, close = () => page.keyboard.press("Escape")) {
    await open();
    await page.waitForSelector('[role="dialog"], [role="alertdialog"]');
    const faults = await check(page, label);
    await close();
    await page.waitForSelector('[role="dialog"], [role="alertdialog"]', { state: "detached" });
    return faults;
  }

  return [
    [
      "layout at 920 x 760: every tab and the main dialogs in view, icons in their boxes, styled controls, nothing over a dialog",
      async () => {
        const { page, errors } = await openSetUp({ "tovrand:diagnosticsEnabled": "true" });
        await accountsReady(page);
        const faults = [];
        const tabs = await page.$$eval(".sidebar [data-tab]", (els) => els.map((e) => e.dataset.tab));
        assert(tabs.length === 12, `tabs: ${tabs.join(", ")}`);
        const insets = new Map();
        for (const tab of tabs) {
          await page.click(`[data-tab="${tab}"]`);
          await page.waitForSelector(`[data-tab="${tab}"].is-active`);
          await page.waitForFunction((t) => document.querySelector(`[data-panel="${t}"]`)?.children.length > 0, tab);
          faults.push(...(await check(page, `tab-${tab}`)));
          const { heading, insetLeft } = await page.evaluate(shownPanel);
          // (Activity with nothing recorded shows only its empty line.)
          if (!heading && tab !== "activity") faults.push(`tab-${tab}: no heading`);
          else if (heading) insets.set(tab, insetLeft);
        }
        // No heading touches the sidebar.
        for (const [tab, inset] of insets) if (inset < 16) faults.push(`tab-${tab}: the heading starts ${inset}px from the sidebar`);

        // Briefings: the state's picture keeps its distance from the buttons above it.
        await page.click('[data-tab="briefings"]');
        const gap = await page.evaluate(() => {
          const picture = document.querySelector('[data-panel="briefings"] .briefing-illustration')?.getBoundingClientRect();
          const buttons = document.querySelector('[data-panel="briefings"] .briefing-empty .briefing-header-buttons')?.getBoundingClientRect();
          return picture && buttons ? Math.round(picture.top - buttons.bottom) : null;
        });
        if (gap === null) faults.push("briefings: no waiting picture under the buttons for a briefing not run yet");
        else if (gap < 12) faults.push(`briefings: the picture sits ${gap}px under the buttons`);

        // The Subscriptions tab's Scan pane, with both inboxes to choose from.
        await page.click('[data-tab="subscriptions"]');
        await page.click('[data-panel="subscriptions"] [role="tab"]:has-text("Scan")');
        await page.waitForSelector('[data-panel="subscriptions"] .scan-inbox-row');
        faults.push(...(await check(page, "tab-subscriptions-scan")));
        const inboxes = await page.$$eval('[data-panel="subscriptions"] .scan-inbox-row', (els) =>
          els.map((e) => `${e.textContent.trim()}:${e.querySelectorAll("img").length}`),
        );
        assert(inboxes.length === 2 && inboxes.every((r) => r.endsWith(":1")), `inboxes with their icons: ${inboxes.join(" | ")}`);

        // The accounts table: the status reason can be read, the dot sits beside its word.
        await page.click('[data-tab="accounts"]');
        await page.waitForSelector('tr[data-account-id="acc-1"] .account-status-message');
        const status = await page.evaluate(() => {
          const row = document.querySelector('tr[data-account-id="acc-2"]');
          const dot = row.querySelector(".status-dot, .account-status-dot, [class*='dot']");
          const word = [...row.querySelectorAll(".account-status *")].find((e) => e.children.length === 0 && e.textContent.trim() === "Connected");
          const msg = document.querySelector('tr[data-account-id="acc-1"] .account-status-message');
          const d = dot?.getBoundingClientRect();
          const w = word?.getBoundingClientRect();
          return {
            beside: !!d && !!w && d.top + d.height / 2 > w.top && d.top + d.height / 2 < w.bottom && d.right <= w.left,
            reason: msg.textContent,
            cut: msg.scrollHeight > msg.clientHeight + 1 || msg.scrollWidth > msg.clientWidth + 1,
          };
        });
        if (!status.beside) faults.push("accounts: the status dot is not beside \"Connected\"");
        // Shown whole: a tooltip is no way to read it in the window (nor with the keyboard).
        if (status.cut) faults.push(`accounts: the status reason is cut ("${status.reason}")`);

        const row = (id) => page.locator(`tr[data-account-id="${id}"]`);
        faults.push(...(await dialog(page, "dialog-add-account", () => page.getByRole("button", { name: "+ Add Account" }).click())));
        faults.push(...(await dialog(page, "dialog-auto-reply", () => row("acc-2").getByRole("button", { name: "Configure" }).click())));
        faults.push(...(await dialog(page, "dialog-live-mode", () => row("acc-2").getByRole("button", { name: "Live", exact: true }).click())));
        faults.push(...(await dialog(page, "dialog-remove-account", () => row("acc-3").getByRole("button", { name: "Remove" }).click())));
        await page.click('[data-tab="help"]');
        faults.push(...(await dialog(page, "dialog-feedback", () => page.getByRole("button", { name: "Send Feedback" }).click())));
        faults.push(...(await dialog(page, "dialog-rerun-wizard", () => page.getByRole("button", { name: "Rerun Setup Wizard" }).click())));
        if (errors.length) faults.push(...errors.map((e) => `page error: ${e}`));
        report(faults);
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ],
    [
      "layout: after a dialog from the tray closes, Page Down and Home scroll the page again",
      async () => {
        const { page } = await openSetUp();
        // The focus on the Accounts tab when the tray asks for the feedback form: the form
        // opens over Help, and the button it came from is gone when it closes.
        await page.click('[data-tab="accounts"]');
        await page.focus('[data-panel="accounts"] .view-actions button');
        await page.evaluate(() => {
          window.__fake.handlers.take_pending_feedback_request = () => true;
          window.__fake.emit("feedback:open", {});
        });
        await page.waitForSelector('[data-tab="help"].is-active');
        await page.waitForSelector('[role="dialog"]');
        // Closed from the keyboard: the pointer never shows the browser which view is meant.
        await page.mouse.move(0, 0);
        await page.keyboard.press("Escape");
        await page.waitForSelector('[role="dialog"]', { state: "detached" });
        const top = () =>
          page.$eval('[data-panel="help"]', (panel) => {
            const scroller = [panel, ...panel.querySelectorAll("*")].find(
              (c) => c.scrollHeight > c.clientHeight + 1 && /auto|scroll/.test(getComputedStyle(c).overflowY),
            );
            return scroller ? scroller.scrollTop : -1;
          });
        for (const key of ["PageDown", "End", "Home"]) {
          const was = await top();
          await page.keyboard.press(key);
          await page.waitForTimeout(250); // smooth scrolling ends well inside this
          const now = await top();
          const focus = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 60));
          assert(key === "Home" ? now === 0 && was > 0 : now > was, `${key} after the dialog: scrollTop ${was} -> ${now} (focus on ${focus})`);
        }
        await page.close();
      },
    ],
    [
      "layout at 920 x 760: the wizard's steps share one column and each opens at its top",
      async () => {
        const { page, errors } = await openApp({}, { viewport: WINDOW });
        await page.evaluate(() => {
          window.__fake.handlers.validate_model_config = () => null;
          window.__fake.handlers.set_model_api_key = () => null;
        });
        await page.waitForSelector(".wizard");
        const faults = await check(page, "wizard-consent");
        // Room to scroll on every step, short ones too (below the part the pictures show).
        await page.addStyleTag({ content: ".wizard-content::after { content: ''; display: block; height: 2000px; }" });
        await page.getByRole("button", { name: "No thanks" }).click();
        const columns = [];
        for (let step = 1; step <= 4; step++) {
          await page.waitForSelector(`.wizard[data-step="${step}"]`);
          faults.push(...(await check(page, `wizard-step-${step}`)));
          const view = await page.evaluate(() => {
            const main = document.querySelector(".wizard-content");
            const r = main.firstElementChild.getBoundingClientRect();
            const scrolled = [main, ...main.querySelectorAll("*")].filter((el) => el.scrollTop > 0).length;
            return { left: Math.round(r.left), width: Math.round(r.width), scrolled };
          });
          columns.push(view);
          if (view.scrolled > 0) faults.push(`wizard-step-${step}: opens scrolled`);
          if (step === 3) await page.getByPlaceholder("sk-ant-...").fill("sk-ant-api03-e2e-0123456789abcdef");
          if (step === 4) break;
          // Leave the step scrolled to its end, as a user reading it does.
          await page.evaluate(() => {
            const main = document.querySelector(".wizard-content");
            main.scrollTop = main.scrollHeight;
          });
          await page.locator(".wizard-footer .btn-primary").click({ timeout: 5000 });
        }
        const first = columns[0];
        columns.forEach((c, i) => {
          if (Math.abs(c.left - first.left) > 1 || Math.abs(c.width - first.width) > 1) faults.push(`wizard-step-${i + 1}: column ${c.left}+${c.width}, step 1's ${first.left}+${first.width}`);
        });
        if (errors.length) faults.push(...errors.map((e) => `page error: ${e}`));
        report(faults);
        await page.close();
      },
    ],
  ];
}
