import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

import * as h from './unsubscribe-helper.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const scriptText = readFileSync(path.join(here, 'unsubscribe-helper.mjs'), 'utf8');

// Runs the script the way the native side does: its text as "-e", the payload on stdin.
function runHelper(stdin) {
  const r = spawnSync(process.execPath, ['--input-type=module', '-e', scriptText, '--', '--run-helper'], {
    input: stdin,
    encoding: 'utf8',
    cwd: '/',
  });
  return { code: r.status, stdout: r.stdout, stderr: r.stderr };
}

test('scoreText counts each phrase once, overlapping phrases both count', () => {
  const cases = [
    ['Unsubscribe', '', 100],
    ['Manage preferences', '', -25],
    ['Confirm', '/unsubscribe?id=1', 125],
    ['Cancel subscription', '', 120],
    ['Save and continue', '', 25],
    ['Submit', '', 15],
    ['Remove me', '', 20],
    ['Home', '', 0],
    ['unsubscribe unsubscribe', '', 100],
  ];
  for (const [text, href, want] of cases) assert.equal(h.scoreText(text, href), want, `${text} ${href}`);
  assert.equal(h.scoreText('Unsubscribe'), 100);
});

test('looksSuccessful matches the confirmation phrases in any case', () => {
  assert.equal(h.looksSuccessful('Done! You have been UNSUBSCRIBED from our list'), true);
  assert.equal(h.looksSuccessful('Subscription canceled.'), true);
  assert.equal(h.looksSuccessful('We removed from nothing'), true);
  assert.equal(h.looksSuccessful('Click here to unsubscribe'), false);
  assert.equal(h.looksSuccessful(''), false);
});

test('registrableDomain: country second levels, shared hosting, literals', () => {
  const cases = [
    ['news.example.com', 'example.com'],
    ['a.b.example.co.uk', 'example.co.uk'],
    ['mail.example.de', 'example.de'],
    ['example.com.', 'example.com'],
    ['EXAMPLE.com', 'example.com'],
    ['localhost', 'localhost'],
    ['alice.github.io', 'alice.github.io'],
    ['deep.alice.github.io', 'alice.github.io'],
    ['github.io', 'github.io'],
    ['bucket.s3.amazonaws.com', 'bucket.s3.amazonaws.com'],
    ['x.bucket.s3.amazonaws.com', 'bucket.s3.amazonaws.com'],
    ['host.amazonaws.com', 'host.amazonaws.com'],
    ['[::1]', '::1'],
    ['192.0.2.1', '192.0.2.1'],
  ];
  for (const [host, want] of cases) assert.equal(h.registrableDomain(host), want, host);
  assert.equal(h.sameRegistrableDomain('https://a.example.com/x', 'http://b.example.com/y'), true);
  assert.equal(h.sameRegistrableDomain('https://alice.github.io/', 'https://bob.github.io/'), false);
  assert.equal(h.sameRegistrableDomain('ftp://example.com/', 'https://example.com/'), false);
});

test('sameOrigin is one-directional: http may trust its https form, never the reverse', () => {
  assert.equal(h.sameOrigin('https://a.example/x', 'https://a.example/y'), true);
  assert.equal(h.sameOrigin('http://a.example/x', 'https://a.example/y'), true);
  assert.equal(h.sameOrigin('https://a.example/x', 'http://a.example/y'), false);
  assert.equal(h.sameOrigin('http://a.example:8080/', 'https://a.example/'), false);
  assert.equal(h.sameOrigin('https://a.example/', 'https://b.a.example/'), false);
  assert.equal(h.sameOrigin('not a url', 'https://a.example/'), false);
});

test('isSafeClickTarget checks download, targets, href and form action in order', () => {
  const page = 'https://list.example/u?t=1';
  const cases = [
    [{ href: '/ok' }, { ok: true }],
    [{}, { ok: true }],
    [{ href: '/x', download: true, target: '_blank' }, { ok: false, reason: 'download_attribute' }],
    [{ href: '/x', target: '_blank' }, { ok: false, reason: 'target__blank' }],
    [{ href: '/x', target: '_self' }, { ok: true }],
    [{ formTarget: 'popup' }, { ok: false, reason: 'form_target_popup' }],
    [{ href: 'https://evil.example/u' }, { ok: false, reason: 'cross_origin' }],
    [{ href: 'javascript:void(0)' }, { ok: false, reason: 'scheme_javascript' }],
    [{ href: 'mailto:x@list.example' }, { ok: false, reason: 'scheme_mailto' }],
    [{ href: '/x', resolvedHref: 'https://other.example/x' }, { ok: false, reason: 'cross_origin' }],
    [{ formAction: 'https://evil.example/post' }, { ok: false, reason: 'form_cross_origin' }],
    [{ formAction: 'https://list.example/post' }, { ok: true }],
    [{ href: 'http://list.example/x' }, { ok: false, reason: 'cross_origin' }],
  ];
  for (const [fields, want] of cases)
    assert.deepEqual(h.isSafeClickTarget({ pageUrl: page, ...fields }), want, JSON.stringify(fields));
  assert.deepEqual(h.isSafeClickTarget({ href: 'https://list.example/', pageUrl: 'http://list.example/' }), {
    ok: true,
  });
  assert.deepEqual(h.isSafeClickTarget({ href: 'x', pageUrl: 'not a url' }), { ok: false, reason: 'unparseable_href' });
});

test('IPv4 and IPv6 block list', () => {
  const blocked = [
    '127.0.0.1', '10.1.2.3', '172.16.0.1', '172.31.255.255', '192.168.1.1', '169.254.1.1', '100.64.0.1',
    '198.18.0.1', '192.0.2.5', '198.51.100.1', '203.0.113.9', '224.0.0.1', '255.255.255.255', '0.1.2.3',
    '192.0.0.8', '1.2.3', '01.2.3.256', 'example.com',
    '::', '::1', '::ffff:7f00:1', '::ffff:127.0.0.1', '::10.0.0.1', '64:ff9b::a00:1', '64:ff9b:1::1',
    '2002:a00:1::', '2001:db8::1', 'fc00::1', 'fd12::1', 'fe80::1', 'fec0::1', 'ff02::1', '[::1]', '1::2::3', 'g::1',
  ];
  const allowed = ['93.184.216.34', '8.8.8.8', '172.32.0.1', '100.128.0.1', '2606:4700::1111', '::ffff:8.8.8.8',
    '64:ff9b::808:808', '2002:808:808::'];
  for (const ip of blocked) assert.equal(h.isBlockedIp(ip), true, ip);
  for (const ip of allowed) assert.equal(h.isBlockedIp(ip), false, ip);
  assert.deepEqual(h.expandIpv6('::ffff:1.2.3.4'), [0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304]);
  assert.deepEqual(h.expandIpv6('1:2:3:4:5:6:7:8'), [1, 2, 3, 4, 5, 6, 7, 8]);
  assert.equal(h.expandIpv6('1:2:3:4:5:6:7:8:9'), null);
  assert.equal(h.expandIpv6('12345::'), null);
});

test('isBlockedUrl and shouldBlockRequest with the test host map', async () => {
  h.setTestHosts({ 'list.example': ['93.184.216.34'], 'inside.example': ['93.184.216.34', '10.0.0.5'] });
  try {
    const cases = [
      ['https://list.example/u', false],
      ['http://list.example:80/u', false],
      ['https://list.example:8443/u', true],
      ['https://inside.example/', true],
      ['https://unmapped.example/', true],
      ['http://127.0.0.1/p', true],
      ['http://[::1]/p', true],
      ['https://93.184.216.34/', false],
      ['ftp://list.example/', true],
      ['data:text/html,hi', true],
      ['not a url', true],
    ];
    for (const [url, want] of cases) assert.equal(await h.isBlockedUrl(url), want, url);
    assert.deepEqual(
      await h.shouldBlockRequest({ url: 'http://127.0.0.1/p', isNavigation: true, isMainFrame: true, resourceType: 'document' }),
      { block: true, abortsRun: true },
    );
    assert.deepEqual(
      await h.shouldBlockRequest({ url: 'http://127.0.0.1/i.png', isNavigation: false, isMainFrame: true, resourceType: 'image' }),
      { block: true, abortsRun: false },
    );
    assert.deepEqual(
      await h.shouldBlockRequest({ url: 'https://list.example/v', isNavigation: false, isMainFrame: true, resourceType: 'media' }),
      { block: true, abortsRun: false },
    );
    assert.deepEqual(
      await h.shouldBlockRequest({ url: 'https://list.example/u', isNavigation: true, isMainFrame: true, resourceType: 'document' }),
      { block: false, abortsRun: false },
    );
  } finally {
    h.setTestHosts(null);
  }
});

test('proxy refusals and failure reasons', () => {
  assert.equal(h.isProxyRefusalResponse(403, 'address'), true);
  assert.equal(h.isProxyRefusalResponse(407, 'AUTH'), true);
  assert.equal(h.isProxyRefusalResponse(403, undefined), false);
  assert.equal(h.isProxyRefusalResponse(200, 'address'), false);
  assert.equal(h.isProxyRefusedNavigationError(new Error('net::ERR_TUNNEL_CONNECTION_FAILED at https://x/')), true);
  assert.equal(h.isProxyRefusedNavigationError(new Error('net::ERR_NAME_NOT_RESOLVED')), false);
  assert.equal(
    h.mainFrameFailureReason('http://127.0.0.1/p?token=secret', null),
    'Unsubscribe page redirected to a non-public address (http://127.0.0.1/p); stopped.',
  );
  assert.equal(h.mainFrameFailureReason(null, null), null);
  assert.equal(
    h.gotoFailureReason({ err: new Error('net::ERR_PROXY_CONNECTION_FAILED') }),
    h.GENERIC_PROXY_REFUSED_REASON,
  );
  assert.equal(h.gotoFailureReason({ err: new Error('Navigation timeout of 15000 ms exceeded') }), null);
  assert.equal(h.isNonHttpFinalUrl('chrome-error://chromewebdata/'), true);
  assert.equal(h.isNonHttpFinalUrl('https://a.example/'), false);
  assert.equal(h.isSameFinalUrl('https://a.example', 'https://a.example/'), true);
  assert.equal(h.isSameFinalUrl('https://a.example/u', 'https://a.example/u/'), true);
  assert.equal(h.isSameFinalUrl('https://a.example/u', 'https://a.example/done'), false);
  assert.equal(h.displayUrl('https://a.example:443/u/x?id=1#f'), 'https://a.example/u/x');
  assert.equal(
    h.redactUrlsInText('net::ERR_FAILED at http://a.example/r?t=secret, then https://b.example/x#k'),
    'net::ERR_FAILED at http://a.example/r then https://b.example/x',
  );
});

test('browserLaunchArgs keeps its order and routes loopback through the proxy', () => {
  assert.deepEqual(h.browserLaunchArgs({ hostResolverRule: 'MAP a.example 93.184.216.34', proxyPort: 4242 }), [
    '--host-resolver-rules=MAP a.example 93.184.216.34',
    '--proxy-server=127.0.0.1:4242',
    '--proxy-bypass-list=<-loopback>',
    '--disable-component-update',
    '--no-default-browser-check',
    '--disable-features=OptimizationHints,MediaRouter,Translate,InterestFeedContentSuggestions,CalculateNativeWinOcclusion',
    '--disable-domain-reliability',
  ]);
  assert.equal(h.browserLaunchArgs({ proxyPort: 1 }).length, 6);
});

test('resolvePuppeteerEntry reads the package exports and falls back', async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'pptr-'));
  writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ exports: { '.': { import: './lib/esm/x.js' } } }));
  assert.equal(await h.resolvePuppeteerEntry(dir), path.join(dir, 'lib/esm/x.js'));
  const bare = mkdtempSync(path.join(tmpdir(), 'pptr-'));
  mkdirSync(path.join(bare, 'lib'));
  assert.equal(await h.resolvePuppeteerEntry(bare), path.join(bare, h.PUPPETEER_ESM_ENTRY_FALLBACK));
});

// A stand-in page: the collection step answers the given candidates, the click step
// records which candidate the page was asked to click.
function fakePage(url, candidates) {
  const clicks = [];
  return {
    clicks,
    url: () => url,
    evaluate: async (fn) => {
      if (typeof fn === 'function') return candidates;
      const needle = JSON.parse(fn.slice(fn.indexOf('(document, ') + 11, fn.indexOf('); if (!el)')));
      clicks.push(needle.text);
      return true;
    },
  };
}
const candidate = (text, href = '', extra = {}) => ({ tag: 'a', text, href, resolvedHref: '', target: '', download: false, formAction: '', formTarget: '', ...extra });

test('clickBest skips unsafe candidates among the best three and clicks the next safe one', async () => {
  const page = fakePage('https://list.example/u', [
    candidate('Home', '/'),
    candidate('Unsubscribe', 'https://tracker.example/u'),
    candidate('Manage preferences', '/prefs'),
    candidate('Confirm unsubscribe', '/confirm', { target: '_blank' }),
    candidate('Remove me', '/remove'),
    candidate('Submit', '/submit'),
  ]);
  assert.equal(await h.clickBest(page), true);
  assert.deepEqual(page.clicks, ['Remove me']);

  const dull = fakePage('https://list.example/u', [candidate('Home', '/'), candidate('Manage preferences', '/p')]);
  assert.equal(await h.clickBest(dull), false);
  assert.deepEqual(dull.clicks, []);

  // Only the first three by score are tried.
  const late = fakePage('https://list.example/u', [
    candidate('Unsubscribe', 'https://a.example/'),
    candidate('Unsubscribe', 'https://b.example/'),
    candidate('Unsubscribe', 'https://c.example/'),
    candidate('Save', '/save'),
  ]);
  assert.equal(await h.clickBest(late), false);
});

test('findClickTarget matches text and raw href without regard to case', () => {
  const el = (text, href, extra = {}) => ({
    innerText: text,
    getAttribute: (name) => (name === 'href' ? href : extra[name] ?? null),
  });
  const first = el('  ', null, { 'aria-label': 'Unsubscribe' });
  const second = el('UNSUBSCRIBE', '/U');
  const doc = { querySelectorAll: () => [el('Home', '/'), first, second] };
  assert.equal(h.findClickTarget(doc, { selector: 'a', text: 'unsubscribe', href: '' }), first);
  assert.equal(h.findClickTarget(doc, { selector: 'a', text: 'Unsubscribe', href: '/u' }), second);
  assert.equal(h.findClickTarget(doc, { selector: 'a', text: 'Nothing', href: '' }), null);
});

test('fillAnyEmail fills nothing without an address or off the link domain', async () => {
  let queried = 0;
  const page = {
    url: () => 'https://other.example/form',
    $: async () => {
      queried += 1;
      return null;
    },
  };
  assert.equal(await h.fillAnyEmail(page, { selectedUrl: 'https://list.example/u', fillAddress: null }), false);
  assert.equal(await h.fillAnyEmail(page, { selectedUrl: 'https://list.example/u' }), false);
  assert.equal(await h.fillAnyEmail(page, { selectedUrl: 'https://list.example/u', fillAddress: 'me@x.example' }), false);
  assert.equal(queried, 0);
});

test('the entry point: no proxy, no launch; bad input is a crash with exit code 1', () => {
  const base = { selectedUrl: 'https://list.example/u', puppeteerDir: '/nonexistent' };
  const noPort = runHelper(JSON.stringify({ ...base, proxyUsername: 'u', proxyPassword: 'p' }));
  assert.equal(noPort.code, 0);
  assert.deepEqual(JSON.parse(noPort.stdout), {
    success: false,
    reason: 'Unsubscribe browser helper is missing its validating proxy port; stopped.',
  });
  assert.match(noPort.stderr, /"stage":"start","url":"https:\/\/list.example\/u"/);

  const noCred = runHelper(JSON.stringify({ ...base, proxyPort: 8080, proxyUsername: '', proxyPassword: 'p' }));
  assert.equal(noCred.code, 0);
  assert.equal(JSON.parse(noCred.stdout).reason, 'Unsubscribe browser helper is missing its validating proxy credential; stopped.');

  const garbage = runHelper('not json');
  assert.equal(garbage.code, 1);
  assert.equal(garbage.stdout.split('\n').filter(Boolean).length, 1);
  assert.match(JSON.parse(garbage.stdout).reason, /^Helper crashed: /);
  assert.match(garbage.stderr, /"stage":"fatal"/);

  const noDir = runHelper(JSON.stringify({ selectedUrl: 'https://list.example/u' }));
  assert.equal(noDir.code, 1);
  assert.equal(JSON.parse(noDir.stdout).reason, 'Helper crashed: puppeteerDir missing from helper payload');
});

test('importing the module runs nothing', () => {
  const r = spawnSync(process.execPath, ['--input-type=module', '-e', scriptText], { input: '{}', encoding: 'utf8' });
  assert.equal(r.status, 0);
  assert.equal(r.stdout, '');
  assert.equal(r.stderr, '');
});

// WebRTC with the real browser: each guard on its own must keep a page's STUN requests from
// reaching a loopback UDP listener (no proxy is involved here at all).
import { createSocket } from 'node:dgram';
import { createServer } from 'node:http';
import { existsSync } from 'node:fs';

const chromium = process.env.TOVRAND_CHROMIUM || '/usr/lib/chromium/chromium';
const puppeteerDir = path.join(here, 'node_modules/puppeteer-core');
const browserMissing = !existsSync(chromium) || !existsSync(path.join(puppeteerDir, 'package.json'));

test('WebRTC: the profile preference and the constructor removal each stop UDP', { skip: browserMissing }, async () => {
  const udp = createSocket('udp4');
  let packets = 0;
  udp.on('message', () => (packets += 1));
  await new Promise((r) => udp.bind(0, '127.0.0.1', r));
  const stun = `stun:127.0.0.1:${udp.address().port}`;
  // The page tries the main document, a same-origin child document and a cross-site frame.
  const attempt = `<script>
    function go(w) { try { const C = w.RTCPeerConnection || w.webkitRTCPeerConnection;
      if (!C) return 'none'; const pc = new C({ iceServers: [{ urls: '${stun}' }] });
      pc.createDataChannel('x'); pc.createOffer().then((o) => pc.setLocalDescription(o)); return 'made'; }
      catch (e) { return 'error'; } }
    window.results = [go(window)];
    const f = document.createElement('iframe'); document.documentElement.appendChild(f);
    window.results.push(go(f.contentWindow));
  </script>`;
  const server = createServer((req, res) => {
    res.setHeader('content-type', 'text/html');
    if (req.url === '/frame') return res.end(`<html><body>${attempt}</body></html>`);
    res.end(`<html><body>${attempt}<iframe src="http://localhost:${server.address().port}/frame"></iframe></body></html>`);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { default: puppeteer } = await import(pathToFileURL(await h.resolvePuppeteerEntry(puppeteerDir)).href);
  const open = async ({ preference, removal }) => {
    const dir = mkdtempSync(path.join(tmpdir(), 'rtc-'));
    if (preference) await h.writeProfilePreferences(dir);
    const browser = await puppeteer.launch({
      headless: true,
      executablePath: chromium,
      userDataDir: dir,
      args: ['--no-sandbox', '--disable-gpu', '--site-per-process'],
    });
    try {
      const page = await browser.newPage();
      if (removal) await page.evaluateOnNewDocument(h.WEBRTC_REMOVAL_SOURCE);
      await page.goto(`http://127.0.0.1:${server.address().port}/`, { waitUntil: 'load' });
      await sleep(1500);
      const all = await Promise.all(page.frames().map((f) => f.evaluate(() => window.results).catch((e) => String(e))));
      return all.filter((r) => Array.isArray(r));
    } finally {
      await browser.close();
    }
  };
  try {
    // The listener is real: with neither guard the browser reaches it.
    packets = 0;
    await open({ preference: false, removal: false });
    assert.ok(packets > 0, 'no STUN packet without any guard: the check would prove nothing');
    packets = 0;
    const withPreference = await open({ preference: true, removal: false });
    assert.equal(packets, 0, 'the profile preference let UDP through');
    assert.ok(withPreference.flat().includes('made'));
    packets = 0;
    const withRemoval = await open({ preference: false, removal: true });
    assert.equal(packets, 0, 'the constructor removal let UDP through');
    assert.ok(withRemoval.length >= 2, JSON.stringify(withRemoval));  // the page and the cross-site frame
    assert.ok(withRemoval.every((r) => r.every((x) => x === 'none')), JSON.stringify(withRemoval));
  } finally {
    udp.close();
    server.close();
  }
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
