// Opens a link outside the app through the shell's opener (the default browser, or the
// named application when one is given).
import { invoke } from "./native.js";

export function openUrl(url, withApp) {
  const args = { url: String(url) };
  if (withApp) args.with = withApp;
  return invoke("plugin:opener|open_url", args);
}
