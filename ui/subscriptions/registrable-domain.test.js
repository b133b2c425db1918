// The page's copy of the registrable-domain rule keys the automatic-unsubscribe cooldown;
// the browser helper script keeps its own for same-site checks. One table holds both, and
// their suffix lists, equal.
import { existsSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { execFileSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import * as page from "./registrable-domain.js";

const helperPath = resolve(dirname(fileURLToPath(import.meta.url)), "../../helper/unsubscribe-helper.mjs");
const TABLE = [
  ["Mail.Example.COM.", "example.com"],
  ["example.com", "example.com"],
  ["localhost", "localhost"],
  ["a.b.example.co.uk", "example.co.uk"],
  ["x.example.com.au", "example.com.au"],
  ["x.example.io", "example.io"],
  ["x.y.example.cn", "example.cn"],
  ["x.example.xyz.uk", "xyz.uk"],
  ["x.example.co.ukk", "co.ukk"],
  ["github.io", "github.io"],
  ["docs.project.github.io", "project.github.io"],
  ["a.bucket.s3.amazonaws.com", "bucket.s3.amazonaws.com"],
  ["a.thing.amazonaws.com", "thing.amazonaws.com"],
  ["192.168.1.10", "192.168.1.10"],
  ["[2001:db8::1]", "2001:db8::1"],
];

// The helper script runs under Node outside the page's folder, where the test bundler does not
// serve files: its answers for the table come from a Node child.
function helperCopy() {
  if (!existsSync(helperPath)) return null;
  const script = `import * as h from ${JSON.stringify(pathToFileURL(helperPath).href)};
    const hosts = JSON.parse(process.argv[1]);
    console.log(JSON.stringify({ answers: Object.fromEntries(hosts.map((x) => [x, h.registrableDomain(x)])),
      TWO_LABEL_SECOND_LEVEL_TLDS: [...h.TWO_LABEL_SECOND_LEVEL_TLDS], MULTI_TENANT_SUFFIXES: [...h.MULTI_TENANT_SUFFIXES] }));`;
  const out = JSON.parse(execFileSync(process.execPath, ["--input-type=module", "-e", script, JSON.stringify(TABLE.map(([h]) => h))], { encoding: "utf8" }));
  return { ...out, registrableDomain: (host) => out.answers[host] };
}
const helper = helperCopy();
const copies = [["page", page], ...(helper ? [["helper script", helper]] : [])];

describe.each(copies)("registrable domain (%s copy)", (_name, impl) => {
  it.each(TABLE)("%s → %s", (host, expected) => {
    expect(impl.registrableDomain(host)).toBe(expected);
  });

  it("has the fifteen second-level labels and fifteen hosting suffixes, one nested in another", () => {
    expect([...impl.TWO_LABEL_SECOND_LEVEL_TLDS].sort()).toEqual([...page.TWO_LABEL_SECOND_LEVEL_TLDS].sort());
    expect(page.TWO_LABEL_SECOND_LEVEL_TLDS).toHaveLength(15);
    expect([...impl.MULTI_TENANT_SUFFIXES].sort()).toEqual([...page.MULTI_TENANT_SUFFIXES].sort());
    expect(page.MULTI_TENANT_SUFFIXES).toHaveLength(15);
    expect(page.MULTI_TENANT_SUFFIXES.some((a) => page.MULTI_TENANT_SUFFIXES.some((b) => a !== b && a.endsWith(`.${b}`)))).toBe(true);
  });
});
