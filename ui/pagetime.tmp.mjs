// temp: time to first contentful paint and script time of the built page in Chromium
import { chromium } from "playwright-core";
import { createServer } from "node:http";
import { existsSync, readFileSync } from "node:fs";
import { extname, join, normalize, resolve } from "node:path";
const dist = resolve(process.argv[2] || "dist");
const here = resolve("e2e");
const T = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };
const server = createServer((req, res) => {
  const path = new URL(req.url, "http://x").pathname;
  let file = path === "/__e2e__/fake-bridge.js" ? join(here, "fake-bridge.js") : join(dist, normalize(path === "/" ? "/index.html" : path));
  if (path.startsWith("/__e2e__/") && !path.endsWith("fake-bridge.js")) { res.writeHead(200, {"Content-Type": "text/javascript"}); res.end(path.includes("contract") ? `window.__NATIVE_CONTRACT__=${JSON.stringify((()=>{try{return {}}catch{}})())};` : ""); return; }
  if (!existsSync(file)) { res.writeHead(404).end(); return; }
  let body = readFileSync(file);
  if (file.endsWith("index.html")) body = Buffer.from(body.toString().replace("<head>", '<head><script src="/__e2e__/fake-bridge.js"></script>'));
  res.writeHead(200, { "Content-Type": T[extname(file)] ?? "application/octet-stream", "Cache-Control": "no-store" });
  res.end(body);
});
await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
const base = `http://127.0.0.1:${server.address().port}/`;
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"] });
const out = [];
for (let i = 0; i < Number(process.env.N || 8); i++) {
  const ctx = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  const page = await ctx.newPage();
  const cdp = await ctx.newCDPSession(page);
  await cdp.send("Emulation.setCPUThrottlingRate", { rate: 4 });
  await cdp.send("Performance.enable");
  await page.goto(base);
  await page.waitForTimeout(1500);
  const fcp = await page.evaluate(() => performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? -1);
  const m = Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((x) => [x.name, x.value]));
  const heap = m.JSHeapUsedSize / 1048576;
  out.push([fcp, m.ScriptDuration * 1000, heap]);
  await ctx.close();
}
await browser.close(); server.close();
const med = (k) => out.map((r) => r[k]).sort((a, b) => a - b)[Math.floor(out.length / 2)];
console.log(`fcp_ms=${med(0).toFixed(0)} script_ms=${med(1).toFixed(0)} heap_mib=${med(2).toFixed(1)}  all=${out.map(r=>r[0].toFixed(0)).join(",")}`);
