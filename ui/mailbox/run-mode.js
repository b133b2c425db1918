// Learning or live, as the page reads an account's mode: only "learning" is learning; a
// missing account or mode, or any other value, acts.
import { runMode } from "../app/page-state.js";

export { runMode };

export function isLearning(account) {
  return runMode(account) === "learning";
}
