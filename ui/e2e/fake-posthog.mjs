// A stand-in for the product analytics service on 127.0.0.1: it takes the client's capture
// posts (/e/, /i/v0/e/, /batch/, /capture/; JSON, gzip or the base64 form body), answers the
// feature-flag and decide calls with nothing enabled, and keeps every event it received.
import { createServer } from "node:http";
import { gunzipSync } from "node:zlib";

const CAPTURE = /^\/(e|i\/v0\/e|batch|capture|track)\/?$/;
const FLAGS = /^\/(flags|decide)\/?$/;

function decodeBody(buf, url, contentType) {
  let bytes = buf;
  if (url.searchParams.get("compression") === "gzip-js" || (bytes[0] === 0x1f && bytes[1] === 0x8b)) {
    bytes = gunzipSync(bytes);
  }
  let text = bytes.toString("utf8");
  if (/x-www-form-urlencoded/.test(contentType ?? "") || text.startsWith("data=")) {
    const data = new URLSearchParams(text).get("data") ?? "";
    text = /^[\[{]/.test(data) ? data : Buffer.from(data, "base64").toString("utf8");
  }
  const parsed = JSON.parse(text);
  if (Array.isArray(parsed)) return parsed;
  if (Array.isArray(parsed?.batch)) return parsed.batch;
  return [parsed];
}

export async function startFakePosthog() {
  const events = [];
  const requests = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const url = new URL(req.url, "http://127.0.0.1");
      requests.push({ method: req.method, path: url.pathname });
      const cors = {
        "Access-Control-Allow-Origin": req.headers.origin ?? "*",
        "Access-Control-Allow-Credentials": "true",
        "Access-Control-Allow-Headers": req.headers["access-control-request-headers"] ?? "*",
        "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
      };
      if (req.method === "OPTIONS") {
        res.writeHead(204, cors).end();
        return;
      }
      const json = (status, body) => {
        res.writeHead(status, { ...cors, "Content-Type": "application/json" });
        res.end(JSON.stringify(body));
      };
      if (FLAGS.test(url.pathname)) {
        json(200, { featureFlags: {}, featureFlagPayloads: {}, flags: {}, errorsWhileComputingFlags: false });
        return;
      }
      // The project's remote configuration: nothing switched on.
      if (/^\/array\/[^/]+\/config$/.test(url.pathname)) {
        json(200, {});
        return;
      }
      if (CAPTURE.test(url.pathname) && req.method === "POST") {
        try {
          for (const e of decodeBody(Buffer.concat(chunks), url, req.headers["content-type"])) events.push(e);
          json(200, { status: 1 });
        } catch (e) {
          json(400, { error: String(e) });
        }
        return;
      }
      json(404, {});
    });
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    events,
    requests,
    clear() {
      events.length = 0;
      requests.length = 0;
    },
    close: () => new Promise((ok) => server.close(ok)),
  };
}
