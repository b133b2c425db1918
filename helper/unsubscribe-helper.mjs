// Unsubscribe browser helper: opens one unsubscribe link in a headless Chromium that sends
// every connection through the native validating proxy, clicks the control that looks most
// like an unsubscribe button, may fill the user's address into an e-mail field, and judges
// from the page whether the unsubscribe went through.
//
// Protocol with the native side: one JSON payload on standard input, one JSON result line on
// standard output, one JSON trace object per line on standard error. Importing this module
// does nothing; the run starts only when the arguments contain "--run-helper".
//
// The page is untrusted. Besides the proxy (the outer guard) this script checks the address
// of every request itself, allows clicks and fills only on the page's own origin or
// registrable domain, suppresses popups and denies downloads.

import { lookup } from 'node:dns/promises';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { isIP } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

export const PAGE_TIMEOUT_MS = 15000;
export const PAUSE_AFTER_GOTO_MS = 1500;
export const PAUSE_AFTER_CLICK_MS = 1500;
export const PAUSE_AFTER_FILL_MS = 500;
export const PAUSE_AFTER_SUBMIT_MS = 1500;
export const TYPE_DELAY_MS = 10;

export const successTerms = [
  'you have been unsubscribed',
  'successfully unsubscribed',
  'subscription canceled',
  'subscription cancelled',
  'removed from',
  'you are unsubscribed',
  'unsubscribed successfully',
];

const SCORE_TABLE = [
  ['unsubscribe', 100],
  ['confirm', 25],
  ['continue', 15],
  ['save', 10],
  ['submit', 15],
  ['remove', 20],
  ['cancel subscription', 120],
  ['preferences', -15],
  ['manage preferences', -10],
];

export const CLICKABLE_SELECTOR = 'a,button,input[type="submit"],input[type="button"],[role="button"]';

export const EMAIL_FIELD_SELECTORS = [
  'input[type="email"]',
  'input[name*="email" i]',
  'input[id*="email" i]',
  'input[autocomplete="email"]',
];

export const ALLOWED_RESOURCE_TYPES = new Set([
  'document',
  'script',
  'stylesheet',
  'xhr',
  'fetch',
  'image',
  'font',
  'other',
  'preflight',
]);

export const TWO_LABEL_SECOND_LEVEL_TLDS = new Set([
  'co', 'com', 'org', 'net', 'gov', 'edu', 'ac', 'mil', 'nom', 'ne', 'or', 'gr', 'ltd', 'plc', 'me',
]);

// Shared parent domains of hosting platforms: every customer's site under one of them is a
// domain of its own. "s3.amazonaws.com" lies inside "amazonaws.com"; the longer wins.
export const MULTI_TENANT_SUFFIXES = [
  'github.io',
  'gitlab.io',
  'netlify.app',
  'vercel.app',
  'pages.dev',
  'web.app',
  'firebaseapp.com',
  'appspot.com',
  'herokuapp.com',
  'blogspot.com',
  'wordpress.com',
  'azurewebsites.net',
  'cloudfront.net',
  'amazonaws.com',
  's3.amazonaws.com',
].sort((a, b) => b.length - a.length);

export const PROXY_REFUSAL_HEADER_NAME = 'x-tovrand-proxy-refusal';
const PROXY_REFUSAL_VALUES = new Set(['address', 'auth']);

export const GENERIC_PROXY_REFUSED_REASON =
  'Unsubscribe page redirected to a non-public address (refused by the validating proxy); stopped.';

export const PUPPETEER_ESM_ENTRY_FALLBACK = 'lib/esm/puppeteer/puppeteer.js';

// ---------------------------------------------------------------------------------------
// Output

export function trace(stage, extra = {}) {
  try {
    process.stderr.write(JSON.stringify({ stage, ...extra }) + '\n');
  } catch {
    // a trace that cannot be written is lost, never fatal
  }
}

// A URL as traces and reasons show it: scheme, host and path; no query, no fragment, since
// those often carry the recipient's token.
export function displayUrl(url) {
  if (typeof url !== 'string') return url;
  try {
    const u = new URL(url);
    if (u.protocol === 'http:' || u.protocol === 'https:') return `${u.protocol}//${u.host}${u.pathname}`;
    return `${u.protocol}${u.host ? '//' + u.host : ''}${u.pathname}`;
  } catch {
    return url.split(/[?#]/)[0];
  }
}

// Error texts of the browser name URLs too; they are shortened the same way.
export function redactUrlsInText(text) {
  return String(text).replace(/\bhttps?:\/\/[^\s"'<>]+/g, (url) => displayUrl(url));
}

function errText(e) {
  if (e && typeof e === 'object' && 'message' in e) return redactUrlsInText(e.message);
  return redactUrlsInText(e);
}

// ---------------------------------------------------------------------------------------
// Scoring and success

export function scoreText(text, href = '') {
  const hay = `${text ?? ''} ${href ?? ''}`.toLowerCase();
  let score = 0;
  for (const [phrase, points] of SCORE_TABLE) if (hay.includes(phrase)) score += points;
  return score;
}

export function looksSuccessful(text) {
  const lower = String(text ?? '').toLowerCase();
  return successTerms.some((t) => lower.includes(t));
}

// ---------------------------------------------------------------------------------------
// Origins and registrable domains

function parseHttpUrl(text) {
  try {
    const u = new URL(text);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u : null;
  } catch {
    return null;
  }
}

export function registrableDomain(host) {
  let h = String(host ?? '').toLowerCase();
  if (h.endsWith('.')) h = h.slice(0, -1);
  const bare = h.startsWith('[') && h.endsWith(']') ? h.slice(1, -1) : h;
  if (isIP(bare)) return bare;
  for (const suffix of MULTI_TENANT_SUFFIXES) {
    if (h === suffix) return h;
    if (h.endsWith('.' + suffix)) {
      const rest = h.slice(0, -(suffix.length + 1)).split('.');
      return `${rest[rest.length - 1]}.${suffix}`;
    }
  }
  const labels = h.split('.');
  if (labels.length <= 2) return h;
  const last = labels[labels.length - 1];
  const second = labels[labels.length - 2];
  if (/^[a-z]{2}$/.test(last) && TWO_LABEL_SECOND_LEVEL_TLDS.has(second)) return labels.slice(-3).join('.');
  return labels.slice(-2).join('.');
}

export function sameRegistrableDomain(a, b) {
  const ua = parseHttpUrl(a);
  const ub = parseHttpUrl(b);
  if (!ua || !ub) return false;
  return registrableDomain(ua.hostname) === registrableDomain(ub.hostname);
}

// One-directional: an http page may trust the https form of its own host (an upgrade), an
// https page never trusts an http target.
export function sameOrigin(pageUrl, targetUrl) {
  const p = parseHttpUrl(pageUrl);
  const t = parseHttpUrl(targetUrl);
  if (!p || !t) return false;
  if (p.origin === t.origin) return true;
  return p.protocol === 'http:' && t.protocol === 'https:' && p.hostname === t.hostname && p.port === '' && t.port === '';
}

// ---------------------------------------------------------------------------------------
// Click policy

function checkClickUrl(url, pageUrl, prefix) {
  if (!url) return null;
  let u;
  try {
    u = new URL(url);
  } catch {
    return prefix + 'unparseable_href';
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return prefix + 'scheme_' + u.protocol.replace(/:$/, '');
  if (!sameOrigin(pageUrl, u.href)) return prefix + 'cross_origin';
  return null;
}

export function isSafeClickTarget({ href, resolvedHref, target, download, formAction, formTarget, pageUrl } = {}) {
  if (download) return { ok: false, reason: 'download_attribute' };
  if (target && target !== '_self') return { ok: false, reason: 'target_' + target };
  if (formTarget && formTarget !== '_self') return { ok: false, reason: 'form_target_' + formTarget };
  let checked = '';
  if (resolvedHref) {
    checked = resolvedHref;
  } else if (href) {
    try {
      checked = new URL(href, pageUrl).href;
    } catch {
      return { ok: false, reason: 'unparseable_href' };
    }
  }
  const hrefReason = checkClickUrl(checked, pageUrl, '');
  if (hrefReason) return { ok: false, reason: hrefReason };
  const formReason = checkClickUrl(formAction || '', pageUrl, 'form_');
  if (formReason) return { ok: false, reason: formReason };
  return { ok: true };
}

// Runs inside the page too (its source is sent there), so it uses nothing of this module.
export function findClickTarget(doc, needle) {
  const textOf = (el) => {
    const values = [el.innerText, el.value, el.getAttribute('aria-label'), el.getAttribute('title')];
    for (const v of values) {
      const t = typeof v === 'string' ? v.trim() : '';
      if (t) return t;
    }
    return '';
  };
  const wantText = String(needle.text ?? '').toLowerCase();
  const wantHref = String(needle.href ?? '').toLowerCase();
  for (const el of doc.querySelectorAll(needle.selector)) {
    if (textOf(el).toLowerCase() === wantText && (el.getAttribute('href') ?? '').toLowerCase() === wantHref) return el;
  }
  return null;
}

// Runs inside the page: every clickable element with what the click policy needs.
function collectClickables(selector) {
  const textOf = (el) => {
    const values = [el.innerText, el.value, el.getAttribute('aria-label'), el.getAttribute('title')];
    for (const v of values) {
      const t = typeof v === 'string' ? v.trim() : '';
      if (t) return t;
    }
    return '';
  };
  const base = document.querySelector('base[target]');
  const baseTarget = base ? base.getAttribute('target') || '' : '';
  const resolve = (v) => {
    if (!v) return '';
    try {
      return new URL(v, document.baseURI).href;
    } catch {
      return '';
    }
  };
  return Array.from(document.querySelectorAll(selector)).map((el) => {
    const tag = el.tagName.toLowerCase();
    const form = el.form || null;
    const rawHref = el.getAttribute('href') ?? '';
    return {
      tag,
      text: textOf(el),
      href: rawHref,
      resolvedHref: tag === 'a' && el.hasAttribute('href') ? el.href : '',
      type: el.getAttribute('type') ?? '',
      target: el.getAttribute('target') || baseTarget,
      download: el.hasAttribute('download'),
      formAction: resolve(el.getAttribute('formaction') || (form ? form.getAttribute('action') : '')),
      formTarget: el.getAttribute('formtarget') || (form ? form.getAttribute('target') || '' : ''),
    };
  });
}

export async function clickBest(page) {
  const found = await page.evaluate(collectClickables, CLICKABLE_SELECTOR);
  const ranked = found
    .map((c, index) => ({ c, index, score: scoreText(c.text, c.href) }))
    .sort((a, b) => b.score - a.score || a.index - b.index)
    .filter((x) => x.score > 0)
    .slice(0, 3);
  for (const { c } of ranked) {
    const verdict = isSafeClickTarget({ ...c, pageUrl: page.url() });
    if (!verdict.ok) {
      trace('click_skipped', { reason: verdict.reason, tag: c.tag, text: c.text, href: displayUrl(c.href) });
      continue;
    }
    const needle = { selector: CLICKABLE_SELECTOR, text: c.text, href: c.href };
    // A string expression, so that the page's content security policy does not stop it.
    const clicked = await page.evaluate(
      `(() => { const el = (${findClickTarget.toString()})(document, ${JSON.stringify(needle)});` +
        ' if (!el) return false; el.click(); return true; })()',
    );
    if (clicked) return true;
  }
  return false;
}

export async function fillAnyEmail(page, input) {
  const fillAddress = input?.fillAddress;
  if (typeof fillAddress !== 'string' || fillAddress === '') {
    trace('fill_email_skipped', { reason: 'no_fill_address' });
    return false;
  }
  const pageUrl = page.url();
  if (!sameRegistrableDomain(pageUrl, input.selectedUrl)) {
    const hostOf = (u) => {
      try {
        return new URL(u).hostname;
      } catch {
        return null;
      }
    };
    trace('fill_email_skipped', {
      reason: 'off_domain',
      page_host: hostOf(pageUrl),
      selected_host: hostOf(input.selectedUrl),
    });
    return false;
  }
  for (const selector of EMAIL_FIELD_SELECTORS) {
    try {
      const el = await page.$(selector);
      if (!el) continue;
      await el.click({ count: 3 });
      await el.type(fillAddress, { delay: TYPE_DELAY_MS });
      return true;
    } catch {
      // try the next kind of field
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Address block list (the same ranges as the native public-address test)

const BLOCKED_V4 = [
  ['0.0.0.0', 8],
  ['10.0.0.0', 8],
  ['127.0.0.0', 8],
  ['172.16.0.0', 12],
  ['192.168.0.0', 16],
  ['192.0.0.0', 24],
  ['169.254.0.0', 16],
  ['100.64.0.0', 10],
  ['198.18.0.0', 15],
  ['192.0.2.0', 24],
  ['198.51.100.0', 24],
  ['203.0.113.0', 24],
  ['224.0.0.0', 3],
];

function parseIpv4(text) {
  const parts = String(text).split('.');
  if (parts.length !== 4) return null;
  let value = 0;
  for (const p of parts) {
    if (!/^\d{1,3}$/.test(p)) return null;
    const n = Number(p);
    if (n > 255) return null;
    value = value * 256 + n;
  }
  return value >>> 0;
}

function blockedV4Value(v) {
  for (const [net, bits] of BLOCKED_V4) {
    const mask = bits === 0 ? 0 : (0xffffffff << (32 - bits)) >>> 0;
    if (((v & mask) >>> 0) === (parseIpv4(net) & mask) >>> 0) return true;
  }
  return false;
}

export function isBlockedIpv4(text) {
  const v = parseIpv4(text);
  if (v === null) return true;
  return blockedV4Value(v);
}

export function expandIpv6(text) {
  let s = String(text ?? '');
  if (s.startsWith('[') && s.endsWith(']')) s = s.slice(1, -1);
  const zone = s.indexOf('%');
  if (zone >= 0) return null;
  let tail = [];
  const lastColon = s.lastIndexOf(':');
  if (lastColon >= 0 && s.slice(lastColon + 1).includes('.')) {
    const v4 = parseIpv4(s.slice(lastColon + 1));
    if (v4 === null) return null;
    tail = [v4 >>> 16, v4 & 0xffff];
    s = s.slice(0, lastColon + 1);
    if (!s.endsWith('::')) s = s.slice(0, -1);
  }
  const halves = s.split('::');
  if (halves.length > 2) return null;
  const parseGroups = (part) => {
    if (part === '') return [];
    const groups = part.split(':');
    const out = [];
    for (const g of groups) {
      if (!/^[0-9a-fA-F]{1,4}$/.test(g)) return null;
      out.push(parseInt(g, 16));
    }
    return out;
  };
  const wanted = 8 - tail.length;
  let groups;
  if (halves.length === 2) {
    const head = parseGroups(halves[0]);
    const rest = parseGroups(halves[1]);
    if (!head || !rest) return null;
    const fill = wanted - head.length - rest.length;
    if (fill < 1) return null;
    groups = [...head, ...new Array(fill).fill(0), ...rest];
  } else {
    groups = parseGroups(halves[0]);
    if (!groups || groups.length !== wanted) return null;
  }
  return [...groups, ...tail];
}

function v4FromGroups(hi, lo) {
  return ((hi << 16) >>> 0) + lo;
}

export function isBlockedIp(text) {
  let s = String(text ?? '');
  if (s.startsWith('[') && s.endsWith(']')) s = s.slice(1, -1);
  if (parseIpv4(s) !== null) return isBlockedIpv4(s);
  if (!s.includes(':')) return true;
  const g = expandIpv6(s);
  if (!g) return true;
  const firstFiveZero = g.slice(0, 5).every((x) => x === 0);
  const isUnspecified = g.every((x) => x === 0);
  const isLoopback = g.slice(0, 7).every((x) => x === 0) && g[7] === 1;
  if (firstFiveZero && (g[5] === 0xffff || g[5] === 0) && !isUnspecified && !isLoopback)
    return blockedV4Value(v4FromGroups(g[6], g[7]));
  if (g[0] === 0x64 && g[1] === 0xff9b && g.slice(2, 6).every((x) => x === 0))
    return blockedV4Value(v4FromGroups(g[6], g[7]));
  if (g[0] === 0x64 && g[1] === 0xff9b && g[2] === 1) return true;
  if (g[0] === 0x2002) return blockedV4Value(v4FromGroups(g[1], g[2]));
  if (isUnspecified || isLoopback) return true;
  if (g[0] === 0x2001 && g[1] === 0x0db8) return true;
  if ((g[0] & 0xfe00) === 0xfc00) return true;
  if ((g[0] & 0xffc0) === 0xfe80) return true;
  if ((g[0] & 0xffc0) === 0xfec0) return true;
  if ((g[0] & 0xff00) === 0xff00) return true;
  return false;
}

// ---------------------------------------------------------------------------------------
// Request guard

const hostVerdictCache = new Map();
let testHosts = null;

export function resetHostVerdictCache() {
  hostVerdictCache.clear();
}

// Test builds only: the native side hands over the addresses its fake resolver gives for the
// test hosts. They replace the name lookup; the address test still judges them, and a name
// that is not in the map does not resolve.
export function setTestHosts(map) {
  testHosts = map && typeof map === 'object' && !Array.isArray(map) ? map : null;
  resetHostVerdictCache();
}

async function lookupAll(host) {
  if (testHosts) {
    const list = testHosts[host];
    if (!Array.isArray(list)) throw new Error(`${host} is not a test host`);
    return list.map((address) => ({ address: String(address) }));
  }
  return lookup(host, { all: true, verbatim: true });
}

export async function isBlockedUrl(url) {
  let u;
  try {
    u = new URL(url);
  } catch {
    return true;
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return true;
  if (u.port !== '' && u.port !== '80' && u.port !== '443') return true;
  let host = u.hostname;
  if (host.startsWith('[') && host.endsWith(']')) host = host.slice(1, -1);
  if (isIP(host)) return isBlockedIp(host);
  if (hostVerdictCache.has(host)) return hostVerdictCache.get(host);
  let verdict;
  try {
    const answers = await lookupAll(host);
    verdict = answers.length === 0 || answers.some((a) => isBlockedIp(a.address));
  } catch {
    verdict = true;
  }
  hostVerdictCache.set(host, verdict);
  return verdict;
}

export async function shouldBlockRequest({ url, isNavigation, isMainFrame, resourceType } = {}) {
  let block = await isBlockedUrl(url);
  if (!block && resourceType && !ALLOWED_RESOURCE_TYPES.has(resourceType)) block = true;
  return { block, abortsRun: Boolean(block && isNavigation && isMainFrame) };
}

// ---------------------------------------------------------------------------------------
// Proxy refusals and failure reasons

export function isProxyRefusedNavigationError(err) {
  const message = errText(err);
  return message.includes('net::ERR_TUNNEL_CONNECTION_FAILED') || message.includes('net::ERR_PROXY_CONNECTION_FAILED');
}

export function isProxyRefusalStatus(status) {
  return status === 403 || status === 407;
}

export function isProxyRefusalResponse(status, headerValue) {
  return (
    isProxyRefusalStatus(status) &&
    typeof headerValue === 'string' &&
    PROXY_REFUSAL_VALUES.has(headerValue.trim().toLowerCase())
  );
}

export function isNonHttpFinalUrl(url) {
  return parseHttpUrl(url) === null;
}

function redirectedReason(url) {
  return `Unsubscribe page redirected to a non-public address (${displayUrl(url)}); stopped.`;
}

export function mainFrameFailureReason(blockedNavigation, proxyRefusedNavigationUrl) {
  const url = blockedNavigation || proxyRefusedNavigationUrl;
  return url ? redirectedReason(url) : null;
}

export function gotoFailureReason({ blockedNavigation, err } = {}) {
  if (blockedNavigation) return redirectedReason(blockedNavigation);
  if (isProxyRefusedNavigationError(err)) return GENERIC_PROXY_REFUSED_REASON;
  return null;
}

// The final-address rule compares serialised URLs; a trailing "/" alone is no change.
export function isSameFinalUrl(a, b) {
  const norm = (text) => {
    try {
      const u = new URL(text);
      if (u.pathname.length > 1 && u.pathname.endsWith('/')) u.pathname = u.pathname.slice(0, -1);
      return u.href;
    } catch {
      return String(text);
    }
  };
  return norm(a) === norm(b);
}

// ---------------------------------------------------------------------------------------
// Launch

export async function resolvePuppeteerEntry(dir) {
  let entry = PUPPETEER_ESM_ENTRY_FALLBACK;
  try {
    const pkg = JSON.parse(await readFile(path.join(dir, 'package.json'), 'utf8'));
    const dot = pkg?.exports?.['.'];
    if (dot && typeof dot === 'object' && typeof dot.import === 'string') entry = dot.import;
  } catch {
    // no readable package.json: the usual place of the module entry
  }
  return path.join(dir, entry);
}

export function browserLaunchArgs({ hostResolverRule, proxyPort } = {}) {
  const args = [];
  if (hostResolverRule) args.push('--host-resolver-rules=' + hostResolverRule);
  args.push(
    '--proxy-server=127.0.0.1:' + proxyPort,
    '--proxy-bypass-list=<-loopback>',
    '--disable-component-update',
    '--no-default-browser-check',
    '--disable-features=OptimizationHints,MediaRouter,Translate,InterestFeedContentSuggestions,CalculateNativeWinOcclusion',
    '--disable-domain-reliability',
  );
  return args;
}

// WebRTC sends its UDP straight to any address a page names, around the proxy. The profile
// preference keeps UDP to proxied routes only (there are none, so no UDP at all); it is
// written before the browser first reads the profile.
export const WEBRTC_PREFERENCES = Object.freeze({
  webrtc: { ip_handling_policy: 'disable_non_proxied_udp', nonproxied_udp_enabled: false, multiple_routes_enabled: false },
});

export async function writeProfilePreferences(dir) {
  await mkdir(path.join(dir, 'Default'), { recursive: true });
  await writeFile(path.join(dir, 'Default', 'Preferences'), JSON.stringify(WEBRTC_PREFERENCES));
}

// The second guard: the WebRTC constructors taken away from every document before its own
// scripts run.
export const WEBRTC_GLOBALS = Object.freeze([
  'RTCPeerConnection',
  'webkitRTCPeerConnection',
  'RTCDataChannel',
  'RTCIceCandidate',
  'RTCSessionDescription',
]);

export const WEBRTC_REMOVAL_SOURCE = `(() => {
  for (const name of ${JSON.stringify(WEBRTC_GLOBALS)}) {
    try { Object.defineProperty(globalThis, name, { value: undefined, writable: false, configurable: false }); } catch {}
  }
})();`;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---------------------------------------------------------------------------------------
// Popup control

async function installAutoAttach(browser, input) {
  const root = await browser.target().createCDPSession();
  const connection = root.connection();
  root.on('Target.attachedToTarget', async (event) => {
    try {
      const { sessionId, targetInfo } = event;
      const child = connection?.session(sessionId);
      if (targetInfo.openerId) {
        let closed = false;
        try {
          const answer = await root.send('Target.closeTarget', { targetId: targetInfo.targetId });
          closed = answer?.success !== false;
        } catch (e) {
          trace('popup_close_target_error', { err: errText(e) });
        }
        trace('popup_target_closed', { url: displayUrl(targetInfo.url), closed });
        if (closed || !child) return;
        try {
          child.on('Fetch.authRequired', (e) => {
            child
              .send('Fetch.continueWithAuth', {
                requestId: e.requestId,
                authChallengeResponse: {
                  response: 'ProvideCredentials',
                  username: input.proxyUsername,
                  password: input.proxyPassword,
                },
              })
              .catch((err) => trace('popup_request_paused_error', { err: errText(err) }));
          });
          child.on('Fetch.requestPaused', async (e) => {
            try {
              const type = String(e.resourceType ?? '').toLowerCase();
              const verdict = await shouldBlockRequest({
                url: e.request.url,
                isNavigation: e.resourceType === 'Document',
                isMainFrame: false,
                resourceType: type,
              });
              if (verdict.block) {
                trace('popup_request_blocked', { url: displayUrl(e.request.url), type });
                await child.send('Fetch.failRequest', { requestId: e.requestId, errorReason: 'BlockedByClient' });
              } else {
                await child.send('Fetch.continueRequest', { requestId: e.requestId });
              }
            } catch (err) {
              trace('popup_request_paused_error', { err: errText(err) });
            }
          });
          await child.send('Fetch.enable', { handleAuthRequests: true });
        } catch (e) {
          trace('popup_proxy_auth_wire_error', { err: errText(e) });
        }
        await root.send('Target.closeTarget', { targetId: targetInfo.targetId }).catch(() => {});
        return;
      }
      if (child) {
        if (targetInfo.type === 'page' || targetInfo.type === 'iframe')
          await child.send('Page.addScriptToEvaluateOnNewDocument', { source: WEBRTC_REMOVAL_SOURCE }).catch(() => {});
        await child.send('Runtime.runIfWaitingForDebugger').catch(() => {});
      }
    } catch (e) {
      trace('autoattach_handler_error', { err: errText(e) });
    }
  });
  await root.send('Target.setAutoAttach', { autoAttach: true, waitForDebuggerOnStart: true, flatten: true });
  return root;
}

// ---------------------------------------------------------------------------------------
// The run

export async function main(input) {
  let emitted = false;
  let blockedNavigation = null;
  let proxyRefusedNavigationUrl = null;
  const emit = (success, reason) => {
    if (emitted) return;
    emitted = true;
    process.stdout.write(
      JSON.stringify({ success, reason, blockedNavigationUrl: blockedNavigation || proxyRefusedNavigationUrl || null }) +
        '\n',
    );
  };

  if (!input || typeof input.puppeteerDir !== 'string' || input.puppeteerDir === '')
    throw new Error('puppeteerDir missing from helper payload');
  if (!Number.isInteger(input.proxyPort) || input.proxyPort <= 0) {
    process.stdout.write(
      JSON.stringify({
        success: false,
        reason: 'Unsubscribe browser helper is missing its validating proxy port; stopped.',
      }) + '\n',
    );
    return;
  }
  const nonEmpty = (v) => typeof v === 'string' && v !== '';
  if (!nonEmpty(input.proxyUsername) || !nonEmpty(input.proxyPassword)) {
    process.stdout.write(
      JSON.stringify({
        success: false,
        reason: 'Unsubscribe browser helper is missing its validating proxy credential; stopped.',
      }) + '\n',
    );
    return;
  }
  setTestHosts(input.testHosts ?? null);

  const entry = await resolvePuppeteerEntry(input.puppeteerDir);
  const mod = await import(pathToFileURL(entry).href);
  const puppeteer = mod.default ?? mod;

  trace('launch_browser');
  const args = browserLaunchArgs(input);
  if (input.noSandbox === true) args.push('--no-sandbox');
  // The native side hands over a profile folder of its own and removes it; run alone, the
  // script makes one and removes it itself.
  const ownProfile =
    typeof input.profileDir === 'string' && input.profileDir !== ''
      ? null
      : await mkdtemp(path.join(tmpdir(), 'tovrand-unsub-'));
  const profileDir = ownProfile ?? input.profileDir;
  let browser;
  try {
    await writeProfilePreferences(profileDir);
    browser = await puppeteer.launch({
      headless: true,
      executablePath: typeof input.browserExecutable === 'string' ? input.browserExecutable : undefined,
      args,
      userDataDir: profileDir,
      ignoreDefaultArgs: ['--disable-popup-blocking'],
    });
  } catch (e) {
    if (ownProfile) await rm(ownProfile, { recursive: true, force: true }).catch(() => {});
    throw e;
  }
  trace('launch_browser_ok');

  try {
    const page = await browser.newPage();
    await page.evaluateOnNewDocument(WEBRTC_REMOVAL_SOURCE);
    page.setDefaultTimeout(PAGE_TIMEOUT_MS);
    await page.authenticate({ username: input.proxyUsername, password: input.proxyPassword });

    try {
      const cdp = await browser.target().createCDPSession();
      await cdp.send('Browser.setDownloadBehavior', { behavior: 'deny' });
      trace('downloads_denied');
    } catch (e) {
      trace('downloads_deny_failed', { err: errText(e) });
      emit(false, 'Could not disable downloads in the unsubscribe browser; stopped.');
      return;
    }

    // Popups: held at birth and closed, window.open replaced, and a backstop for the rest.
    try {
      await installAutoAttach(browser, input);
    } catch (e) {
      trace('autoattach_handler_error', { err: errText(e) });
    }
    await page.exposeFunction('__tovrandPopupBlocked', () => trace('popup_blocked'));
    await page.evaluateOnNewDocument(() => {
      const blocked = function open() {
        try {
          window.__tovrandPopupBlocked();
        } catch {
          // nothing to report to
        }
        return null;
      };
      Object.defineProperty(window, 'open', { value: blocked, writable: false, configurable: false });
    });
    browser.on('targetcreated', async (target) => {
      try {
        if (target.type() !== 'page' || target === page.target()) return;
        trace('popup_closed', { url: displayUrl(target.url()) });
        const other = await target.page();
        await other?.close();
      } catch {
        // already gone
      }
    });

    page.on('dialog', (dialog) => {
      const answer = dialog.type() === 'beforeunload' ? dialog.accept() : dialog.dismiss();
      Promise.resolve(answer).catch(() => {});
    });

    await page.setRequestInterception(true);
    page.on('request', async (request) => {
      try {
        const verdict = await shouldBlockRequest({
          url: request.url(),
          isNavigation: request.isNavigationRequest(),
          isMainFrame: request.frame() === page.mainFrame(),
          resourceType: request.resourceType(),
        });
        if (verdict.block) {
          trace('request_blocked', { url: displayUrl(request.url()), type: request.resourceType() });
          if (verdict.abortsRun) blockedNavigation = request.url();
          await request.abort().catch(() => {});
        } else {
          await request.continue().catch(() => {});
        }
      } catch {
        await request.abort().catch(() => {});
      }
    });

    page.on('response', (response) => {
      try {
        const request = response.request();
        if (!request.isNavigationRequest() || request.frame() !== page.mainFrame()) return;
        const status = response.status();
        if (isProxyRefusalResponse(status, response.headers()[PROXY_REFUSAL_HEADER_NAME])) {
          proxyRefusedNavigationUrl = response.url();
          trace('main_frame_proxy_refused', { url: displayUrl(response.url()), status });
        }
      } catch (e) {
        trace('response_listener_error', { err: errText(e) });
      }
    });

    trace('goto', { url: displayUrl(input.selectedUrl) });
    try {
      await page.goto(input.selectedUrl, { waitUntil: 'domcontentloaded' });
      trace('goto_ok', { final_url: displayUrl(page.url()) });
    } catch (err) {
      trace('goto_error', { err: errText(err) });
      const reason =
        mainFrameFailureReason(blockedNavigation, proxyRefusedNavigationUrl) ?? gotoFailureReason({ blockedNavigation, err });
      if (reason) {
        emit(false, reason);
        return;
      }
      throw err;
    }
    const checkpoint = () => mainFrameFailureReason(blockedNavigation, proxyRefusedNavigationUrl);
    let refused = checkpoint();
    if (refused) {
      emit(false, refused);
      return;
    }

    await sleep(PAUSE_AFTER_GOTO_MS);
    const clicked = await clickBest(page);
    trace('click_best', { clicked, url: displayUrl(page.url()) });
    await sleep(PAUSE_AFTER_CLICK_MS);

    const bodyText = () => page.evaluate(() => (document.body ? document.body.innerText : '')).catch(() => '');
    let text = await bodyText();
    trace('body_snapshot', { length: text.length, url: displayUrl(page.url()) });
    if (looksSuccessful(text)) {
      trace('success_after_click');
      emit(true, 'Confirmation page indicates unsubscribe succeeded.');
      return;
    }
    refused = checkpoint();
    if (refused) {
      emit(false, refused);
      return;
    }

    const filled = await fillAnyEmail(page, input);
    trace('fill_email', { filled });
    if (filled) {
      await sleep(PAUSE_AFTER_FILL_MS);
      const submitted = await clickBest(page);
      trace('submit_form', { submitted, url: displayUrl(page.url()) });
      await sleep(PAUSE_AFTER_SUBMIT_MS);
    }

    text = await bodyText();
    trace('after_snapshot', { length: text.length, url: displayUrl(page.url()) });
    if (looksSuccessful(text)) {
      trace('success_after_submit');
      emit(true, 'Unsubscribe confirmation detected.');
      return;
    }

    refused = checkpoint();
    if (refused) {
      trace('unverified_but_navigation_was_blocked', {
        blocked: displayUrl(blockedNavigation),
        proxy_refused: displayUrl(proxyRefusedNavigationUrl),
      });
      emit(false, refused);
      return;
    }

    const finalUrl = page.url();
    if (!isSameFinalUrl(finalUrl, input.selectedUrl) && !isNonHttpFinalUrl(finalUrl) && !proxyRefusedNavigationUrl) {
      trace('success_navigated', { final_url: displayUrl(finalUrl) });
      emit(true, `Completed browser flow at ${displayUrl(finalUrl)}.`);
      return;
    }
    trace('unverified', { final_url: displayUrl(finalUrl) });
    emit(false, 'Could not verify unsubscribe completion.');
  } finally {
    await browser.close().catch(() => {});
    trace('browser_closed');
    if (ownProfile) await rm(ownProfile, { recursive: true, force: true }).catch(() => {});
  }
}

async function readStdin() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

async function runHelper() {
  try {
    const input = JSON.parse(await readStdin());
    trace('start', { url: displayUrl(input?.selectedUrl) });
    await main(input);
    process.exit(0);
  } catch (e) {
    trace('fatal', { err: e && e.stack ? redactUrlsInText(e.stack) : errText(e) });
    process.stdout.write(JSON.stringify({ success: false, reason: 'Helper crashed: ' + errText(e) }) + '\n');
    process.exit(1);
  }
}

if (process.argv.includes('--run-helper')) runHelper();
