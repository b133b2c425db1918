// A provider's "slow down", as every view that waits on one shows it: the text, and a
// countdown of the seconds left that redraws once a second until the wait ends or a newer
// notice replaces it.
import { useEffect, useState } from "react";
import { providerLabel } from "../../app/providers.js";

const providerName = (provider) => (provider ? providerLabel(provider) : "The mail service");

// What a fetch or an apply waits for while its provider has asked it to slow down.
export function providerWaitText(provider, seconds) {
  const n = Math.max(1, Math.ceil(Number(seconds) || 0));
  return `${providerName(provider)} asked us to slow down: retrying in ${n.toLocaleString("en-US")} s`;
}

// Why an account's actions stopped: its provider refused every try for as long as we may wait.
export function providerRefusalText(provider) {
  return `${providerName(provider)} kept asking us to slow down`;
}

// A wait told as "retry in n seconds", from the moment it was told.
export const waitFrom = (provider, seconds, now = Date.now()) => ({ provider, until: now + Math.max(0, Number(seconds) || 0) * 1000 });

// The whole seconds left until `until` (epoch ms), redrawn as each one passes; null without one.
export function useSecondsLeft(until) {
  const [, setTick] = useState(0);
  useEffect(() => {
    if (!Number.isFinite(until)) return undefined;
    let timer = null;
    const step = () => {
      const ms = until - Date.now();
      if (ms <= 0) return;
      // Wake as the shown figure changes: at the next whole second before `until`.
      timer = setTimeout(() => {
        setTick((t) => t + 1);
        step();
      }, ms % 1000 || 1000);
    };
    step();
    return () => clearTimeout(timer);
  }, [until]);
  if (!Number.isFinite(until)) return null;
  return Math.max(0, Math.ceil((until - Date.now()) / 1000));
}

// wait: {provider, until} as `waitFrom` builds it.
export function ProviderWaitText({ wait }) {
  const left = useSecondsLeft(wait?.until);
  return providerWaitText(wait?.provider, left);
}

// The message of an account row: the live countdown while it waits, else its text.
export function RowMessage({ row, fallback = "" }) {
  return row?.wait ? <ProviderWaitText wait={row.wait} /> : row?.message || fallback;
}
