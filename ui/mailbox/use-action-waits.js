// While an apply runs, the accounts whose actions wait out their provider's request to slow
// down, from the native "mail:action:wait" notices: one entry per account, replaced by each
// newer notice and gone once the account's actions go on.
import { useEffect, useState } from "react";
import { listen } from "../app/native.js";
import { UNKNOWN_ACCOUNT } from "../app/account-names.js";
import { waitFrom } from "../mail/scan/provider-wait.jsx";

// waits: [{accountId, email, wait: {provider, until}}] in the order the accounts began to wait.
export function nextActionWaits(waits, payload, now = Date.now()) {
  const p = payload ?? {};
  const rest = waits.filter((w) => w.accountId !== p.accountId);
  if (p.status !== "waiting") return rest.length === waits.length ? waits : rest;
  const entry = { accountId: p.accountId, email: p.email ?? UNKNOWN_ACCOUNT, wait: waitFrom(p.provider, p.retryInSeconds, now) };
  const i = waits.findIndex((w) => w.accountId === p.accountId);
  if (i < 0) return [...waits, entry];
  const out = [...waits];
  out[i] = entry;
  return out;
}

export function useActionWaits(active) {
  const [waits, setWaits] = useState([]);
  useEffect(() => {
    setWaits([]);
    if (!active) return undefined;
    let off = null;
    let gone = false;
    listen("mail:action:wait", (e) => {
      if (!gone) setWaits((w) => nextActionWaits(w, e?.payload));
    })
      .then((u) => {
        if (gone) u?.();
        else off = u;
      })
      .catch(() => {
        // a page without events shows no waiting line
      });
    return () => {
      gone = true;
      off?.();
    };
  }, [active]);
  return waits;
}
