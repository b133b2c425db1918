import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { installFakeNative } from "../test/fake-native.js";
import { ModelSettingsView, resumeText } from "./ModelSettingsView.jsx";
import { resetBlockedModels } from "./model-settings.js";
import { PAUSE_MS } from "./budget.js";

const saved = { provider: "anthropic", apiKey: "sk-ant-api03-0123456789abcdef", model: "claude-sonnet-4-6", ollamaModel: "qwen3", classificationBudgetPerHour: 500 };

function Harness({ initial, save }) {
  const [config, setConfig] = useState(initial);
  return (
    <ModelSettingsView
      modelConfig={config}
      accounts={[]}
      onSaveModelConfig={async (c) => {
        await save(c);
        setConfig(c);
      }}
    />
  );
}

beforeEach(() => {
  localStorage.clear();
  resetBlockedModels();
  installFakeNative({ "plugin:opener|open_url": () => null, list_openai_models: () => ["gpt-5", "gpt-4o"] });
});
afterEach(cleanup);

const using = () => screen.getByTestId("currently-using").textContent;

describe("AI Model tab", () => {
  it("an Ollama configuration without a model name says so", () => {
    render(<Harness initial={{ ...saved, provider: "ollama", ollamaModel: "" }} save={async () => {}} />);
    expect(using()).toBe("Ollama / no model set");
  });

  it("switching to Ollama and back resets the edited model; the summary keeps the saved one", () => {
    render(<Harness initial={saved} save={async () => {}} />);
    fireEvent.click(screen.getByRole("button", { name: /Ollama/ }));
    expect(screen.getByPlaceholderText("qwen3")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /Anthropic/ }));
    expect(screen.getByRole("combobox").value).toBe("claude-haiku-4-5-20251001");
    expect(using()).toBe("Anthropic / claude-sonnet-4-6");
  });

  it("Save stores the trimmed model and shows it", async () => {
    const save = vi.fn(async () => {});
    render(<Harness initial={{ ...saved, provider: "openai", apiKey: "sk-proj-0123456789abcdefgh", model: " gpt-5 " }} save={save} />);
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Saved ✓" })).toBeTruthy());
    expect(save.mock.calls[0][0].model).toBe("gpt-5");
    expect(using()).toBe("OpenAI / gpt-5");
  });

  it("a rejected validation shows its advice and link; an edit clears it", async () => {
    render(
      <Harness
        initial={saved}
        save={async () => {
          throw 'Anthropic request failed: 401 Unauthorized: {"error":{"message":"invalid x-api-key"}}';
        }}
      />,
    );
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("That key was rejected. Copy it again from the provider");
    expect(screen.getByRole("button", { name: "Open the Anthropic Console" })).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText("sk-ant-..."), { target: { value: "sk-proj-x" } });
    expect(screen.queryByRole("alert")).toBeNull();
    // An Anthropic key field holding an OpenAI key warns but does not block.
    expect(screen.getByRole("status").textContent).toMatch(/^That looks like an OpenAI key/);
    expect(screen.getByRole("button", { name: "Save" }).disabled).toBe(false);
  });

  it.each([
    [0, "Auto-resumes in about 12 hours"],
    [PAUSE_MS - 30 * 60_000, "Auto-resumes in about 1 hour"],
    [PAUSE_MS + 5, "Auto-resuming shortly"],
  ])("paused %i ms ago: %s", (elapsed, text) => {
    expect(resumeText(1_000_000, 1_000_000 + elapsed)).toBe(text);
  });
});
