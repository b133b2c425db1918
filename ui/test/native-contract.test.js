// The page and the native side meet only through named commands: every command the page
// calls must be one the native build offers, or be called in the form that reads a missing
// command as its default.
import { describe, expect, it } from "vitest";
import { invokeOptional, missingCommandText, setNativeBridge } from "../app/native.js";
import { loadNativeContract, refusalText } from "./native-contract.mjs";
import { installFakeNative } from "./fake-native.js";
import { pageSources } from "./page-sources.mjs";

// Commands a page module calls that no native area registers yet, each with the reason it
// may wait. An entry fails this test as soon as the command is registered, so it is removed
// then.
const AWAITING_NATIVE = {};

function invokedCommands() {
  const found = [];
  for (const { path, text } of pageSources()) {
    if (path === "app/native.js") continue; // the door itself
    for (const m of text.matchAll(/(?<![.\w])(invoke|invokeOptional)\(\s*([^\s,)]*)/g)) {
      found.push({ path, optional: m[1] === "invokeOptional", arg: m[2] });
    }
  }
  return found;
}

describe("page/native contract", () => {
  const contract = loadNativeContract();
  const offered = new Set(contract.commands);

  it("names every command with a literal, so this check sees them all", () => {
    const calls = invokedCommands();
    expect(calls.length).toBeGreaterThan(10);
    expect(calls.filter((c) => !/^"[^"]+"$/.test(c.arg))).toEqual([]);
  });

  it("calls only commands the native side offers, or reads a missing one as its default", () => {
    const missing = invokedCommands()
      .filter((c) => !c.optional)
      .map((c) => c.arg.slice(1, -1))
      .filter((name) => !offered.has(name) && !(name in AWAITING_NATIVE));
    expect([...new Set(missing)]).toEqual([]);
    expect(Object.keys(AWAITING_NATIVE).filter((name) => offered.has(name))).toEqual([]);
  });

  it("recognises the bridge's own refusal of a command no area registers", async () => {
    expect(missingCommandText("no_area_registers_this")).toBe(refusalText(contract, "no_area_registers_this"));
    installFakeNative({});
    await expect(invokeOptional("no_area_registers_this", {}, "default")).resolves.toBe("default");
    // Any other failure of an optional command still reaches the caller.
    setNativeBridge({ invoke: () => Promise.reject("state file unreadable"), listen: async () => () => {} });
    await expect(invokeOptional("no_area_registers_this", {}, "default")).rejects.toBe("state file unreadable");
  });

  it("refuses, in the fake, what the native side refuses", async () => {
    expect(() => installFakeNative({ no_such_command: () => 1 })).toThrow(/no_such_command/);
    installFakeNative({});
    const { invoke } = await import("../app/native.js");
    await expect(invoke("plugin:window|set_size", { width: 900, height: 700 })).rejects.toBe(
      "plugin:window|set_size not allowed: the window has no permission to call it",
    );
  });
});
