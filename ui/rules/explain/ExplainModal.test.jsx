import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { ExplainModal, RuleActionEditor, RulePicker } from "./ExplainModal.jsx";

afterEach(cleanup);

const trace = { from: "pat@shop.example", subject: "Sale", finalAction: "move_to_folder", folder: "Deals", steps: [{ label: "Sender lists", result: "fail", detail: "no entry", subSteps: [{ label: "inner", result: "skip" }] }] };

describe("explain pieces", () => {
  it("the modal switches to the trace with Ctrl+2, back with Ctrl+1, and closes on Escape", () => {
    const onClose = vi.fn();
    const onClick = vi.fn();
    render(<ExplainModal title="Explain message" from="" subject="Sale" reasoning="Because." trace={trace} onClose={onClose} options={[{ id: "x", label: "Add x", scope: "future-messages", onClick }]} />);
    expect(screen.getByText("(no sender)")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Add x" }));
    expect(onClick).toHaveBeenCalled();
    fireEvent.keyDown(window, { key: "2", ctrlKey: true });
    expect(screen.getByText("Final action: Move to Deals")).toBeTruthy();
    fireEvent.keyDown(window, { key: "1", ctrlKey: true });
    expect(screen.getByText("Because.")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalled();
  });

  it("the picker filters and says when nothing matches", () => {
    const onSelect = vi.fn();
    const { rerender } = render(<RulePicker rules={[]} onSelect={onSelect} />);
    expect(screen.getByText("No rules available.")).toBeTruthy();
    rerender(<RulePicker rules={[{ id: "spam", label: "Spam", sourceLabel: "Built-in", description: "spam · 85% threshold", disabled: true }]} onSelect={onSelect} />);
    fireEvent.change(screen.getByPlaceholderText("Filter rules..."), { target: { value: "disabled" } });
    fireEvent.click(screen.getByRole("button", { name: /Spam/ }));
    expect(onSelect).toHaveBeenCalledWith("spam");
    fireEvent.change(screen.getByPlaceholderText("Filter rules..."), { target: { value: "zzz" } });
    expect(screen.getByText("No rules match your filter.")).toBeTruthy();
  });

  it("the action editor clears the folder for actions without one and hides Label when unsupported", () => {
    const onChange = vi.fn();
    render(<RuleActionEditor action="move_to_folder" folder="Deals" threshold={70} onChange={onChange} labelsSupported={false} />);
    expect(screen.queryByRole("button", { name: "Label" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Trash" }));
    expect(onChange).toHaveBeenLastCalledWith({ action: "trash", folder: undefined, threshold: 70 });
  });
});
