import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, renderHook, waitFor } from "@testing-library/react";
import { installFakeNative } from "../test/fake-native.js";
import { registerService, resetRegistry } from "../app/plugins.js";
import { useModelConfig } from "../app/use-model-config.js";
import {
  blockedModelsFor,
  checkApiKeyFormat,
  costLabel,
  estimateModelCost,
  keyFingerprint,
  modelErrorAdvice,
  normalizeModelConfig,
  orderOpenAiModels,
  rememberBlockedModel,
  resetBlockedModels,
  switchProvider,
  tokenCountLabel,
  useOpenAiModelList,
} from "./model-settings.js";

beforeEach(() => {
  localStorage.clear();
  resetBlockedModels();
});
afterEach(() => {
  vi.useRealTimers();
  resetRegistry();
});

describe("model configuration record", () => {
  it.each([
    ["", 500], [0, 500], [-3, 500], [2.6, 3], [250000, 100000], ["40", 40],
  ])("a budget of %j becomes %j", (budget, out) => {
    expect(normalizeModelConfig({ classificationBudgetPerHour: budget }).classificationBudgetPerHour).toBe(out);
  });

  it("switching provider takes its first model; Ollama keeps the cloud model", () => {
    const openai = { provider: "openai", model: "gpt-5", ollamaModel: "qwen3" };
    expect(switchProvider(openai, "anthropic").model).toBe("claude-haiku-4-5-20251001");
    expect(switchProvider(openai, "ollama")).toEqual({ provider: "ollama", model: "gpt-5", ollamaModel: "qwen3" });
  });
});

describe("saving", () => {
  const config = { provider: "anthropic", apiKey: " sk-ant-api03-abcdefghijkl ", model: "claude-haiku-4-5-20251001", ollamaModel: "qwen3", classificationBudgetPerHour: 500 };

  it("a failing key store writes nothing and rejects with its message", async () => {
    const fake = installFakeNative({
      get_model_api_key: () => "",
      validate_model_config: () => null,
      set_model_api_key: () => {
        throw "Failed to save the model API key: no keyring";
      },
    });
    const { result } = renderHook(() => useModelConfig());
    await act(async () => {
      await expect(result.current.saveModelConfig(config)).rejects.toBe("Failed to save the model API key: no keyring");
    });
    expect(localStorage.getItem("tovrand:modelConfig")).toBeNull();
    expect(localStorage.getItem("tovrand:modelConfigValidated")).toBeNull();
    expect(result.current.modelConfig.apiKey).toBe("");
    expect(fake.names().filter((n) => n !== "get_model_api_key")).toEqual(["validate_model_config", "set_model_api_key"]);
  });

  it("stores the key first, then the record without it", async () => {
    const stored = [];
    installFakeNative({
      get_model_api_key: () => "",
      validate_model_config: () => null,
      set_model_api_key: ({ apiKey }) => {
        stored.push([apiKey, localStorage.getItem("tovrand:modelConfig")]);
        return null;
      },
    });
    const { result } = renderHook(() => useModelConfig());
    await act(() => result.current.saveModelConfig(normalizeModelConfig(config)));
    expect(stored).toEqual([["sk-ant-api03-abcdefghijkl", null]]);
    expect(result.current.modelConfig.apiKey).toBe("sk-ant-api03-abcdefghijkl");
    expect(JSON.parse(localStorage.getItem("tovrand:modelConfig")).apiKey ?? "").toBe("");
  });

  it.each([
    [true, ""],
    [false, "sk-legacy-0123456789abcdef"],
  ])("a legacy stored key moves to the credential store (stored: %s)", async (storeWorks, left) => {
    localStorage.setItem("tovrand:modelConfig", JSON.stringify({ ...config, provider: "openai", apiKey: "sk-legacy-0123456789abcdef" }));
    const fake = installFakeNative({
      get_model_api_key: () => "",
      set_model_api_key: () => {
        if (!storeWorks) throw "no keyring";
        return null;
      },
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { result } = renderHook(() => useModelConfig());
    await waitFor(() => expect(fake.count("set_model_api_key")).toBe(1));
    await act(() => Promise.resolve());
    expect(fake.calls.find((c) => c.cmd === "set_model_api_key").args).toEqual({ apiKey: "sk-legacy-0123456789abcdef" });
    expect(result.current.modelConfig.apiKey).toBe("sk-legacy-0123456789abcdef");
    expect(JSON.parse(localStorage.getItem("tovrand:modelConfig")).apiKey ?? "").toBe(left);
  });

  it("a refused model is remembered for that key only", async () => {
    installFakeNative({
      get_model_api_key: () => "",
      validate_model_config: () => {
        throw "OpenAI request failed: 404 Not Found: {\"error\":{\"code\":\"model_not_found\"}}";
      },
    });
    registerService("triage", { recordModelAccessError: rememberBlockedModel });
    const { result } = renderHook(() => useModelConfig());
    await act(async () => {
      await expect(result.current.saveModelConfig({ ...config, provider: "openai", apiKey: "sk-one-0123456789abcdefgh", model: "gpt-5" })).rejects.toMatch(/model_not_found/);
    });
    expect([...blockedModelsFor(" sk-one-0123456789abcdefgh")]).toEqual(["gpt-5"]);
    expect(blockedModelsFor("sk-two-0123456789abcdefgh").size).toBe(0);
    expect(rememberBlockedModel("anthropic", "k", "m", "model_not_found")).toBe(false);
    expect(keyFingerprint("")).toBe("");
    expect(keyFingerprint("a")).toBe(`k${(5381 * 33 + 97).toString(36)}`);
  });
});

describe("advice", () => {
  it.each([
    ["anthropic", "sk-proj-abc", "That looks like an OpenAI key. Switch the provider to OpenAI, or paste an Anthropic key (it starts with sk-ant-)."],
    ["openai", "sk-ant-abc", "That looks like an Anthropic key. Switch the provider to Anthropic, or paste an OpenAI key (it starts with sk-)."],
    ["openai", "pk-123", "OpenAI keys start with sk-. Double-check you copied the whole key."],
    ["anthropic", "sk-ant-short", "That key looks too short — copy the entire value from the provider."],
    ["openai", "sk-abcdefghij klmnopqrstu", "Your key has a space or line break in the middle of it. Copy the key again in one piece."],
  ])("%s key %s", (provider, key, message) => {
    expect(checkApiKeyFormat(provider, key)).toEqual({ status: "warning", message });
  });

  it("maps failures to advice with links", () => {
    expect(checkApiKeyFormat("anthropic", "  ")).toEqual({ status: "empty" });
    expect(modelErrorAdvice("anthropic", "Anthropic request failed: 401 Unauthorized: invalid x-api-key").message).toMatch(/^That key was rejected/);
    expect(modelErrorAdvice("openai", "insufficient_quota").link.label).toBe("Open OpenAI billing");
    expect(modelErrorAdvice("openai", "The model `gpt-5` does not exist or you do not have access to it. model_not_found").link.label).toBe("Manage OpenAI key permissions");
    expect(modelErrorAdvice("ollama", "error sending request: connection refused").link).toBeDefined();
    expect(modelErrorAdvice("openai", "teapot")).toEqual({ message: "teapot" });
  });
});

describe("model list and usage", () => {
  it("filters and orders a key's models", () => {
    expect(orderOpenAiModels(["gpt-4o", "gpt-4.1", "gpt-5-mini", "gpt-4o-realtime-preview", "gpt-4.1", "dall-e-3"])).toEqual(["gpt-5-mini", "gpt-4o", "gpt-4.1"]);
    expect(orderOpenAiModels(["gpt-4.1-mini", "gpt-3.5-turbo", "gpt-4.10"])).toEqual(["gpt-4.10", "gpt-4.1-mini", "gpt-3.5-turbo"]);
  });

  it("loads 400 ms after the twentieth character, restarting the wait while typing", async () => {
    vi.useFakeTimers();
    const list = vi.fn(async () => ["gpt-4o", "gpt-4.1"]);
    const onChange = vi.fn();
    const { result, rerender } = renderHook(({ key }) => useOpenAiModelList(key, "gpt-5-mini", onChange, list), {
      initialProps: { key: "sk-0123456789abcdef" }, // 19 characters
    });
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(list).not.toHaveBeenCalled();
    expect(result.current.choices).toEqual(["gpt-5-mini", "gpt-5", "gpt-4o-mini", "gpt-4o"]);
    rerender({ key: "sk-0123456789abcdefg" });
    await act(() => vi.advanceTimersByTimeAsync(300));
    rerender({ key: "sk-0123456789abcdefgh" });
    await act(() => vi.advanceTimersByTimeAsync(300));
    expect(list).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(list).toHaveBeenCalledTimes(1);
    expect(list).toHaveBeenCalledWith("sk-0123456789abcdefgh");
    expect(result.current.choices).toEqual(["gpt-4o", "gpt-4.1"]);
    // The selected model is not offered: the first one this key may use is chosen.
    expect(onChange).toHaveBeenLastCalledWith("gpt-4o");
  });

  it.each([
    [0, "$0.00"], [0.00005, "< $0.0001"], [0.0123, "$0.012"], [0.005, "$0.0050"], [1.5, "$1.50"],
  ])("costLabel(%j) is %s", (amount, label) => {
    expect(costLabel(amount)).toBe(label);
  });

  it("counts tokens and prices them", () => {
    expect([999, 1500, 2_345_678].map(tokenCountLabel)).toEqual(["999", "1.5K", "2.35M"]);
    expect(estimateModelCost(1_000_000, 1_000_000, "gpt-5")).toBeCloseTo(11.25);
    expect(estimateModelCost(1_000_000, 0, "llama3")).toBe(0);
  });
});
