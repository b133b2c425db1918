import { describe, expect, it } from "vitest";
import { listen } from "./native.js";

describe("native events", () => {
  it("delivers a payload to listeners of that name only, until unlistened", async () => {
    const seen = [];
    const off = await listen("mail:new", (e) => seen.push(e.payload));
    await listen("mail:poll", () => seen.push("wrong"));
    globalThis.__tovrandEvent("mail:new", JSON.stringify({ uid: 3 }));
    off();
    globalThis.__tovrandEvent("mail:new", JSON.stringify({ uid: 4 }));
    expect(seen).toEqual([{ uid: 3 }]);
  });
});
