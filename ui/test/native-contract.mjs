// What the real native side offers the page, read from the native build's command runner:
// the commands the main window's page may call (registered application commands and
// granted shell commands) and the text the bridge refuses any other call with. Both test
// doubles of the native side are built on it, so a page feature cannot pass its tests
// against a command the application lacks.
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const PLACEHOLDER = "__command__";

export function commandRunnerPath() {
  // The build folder of scripts/build.sh (BUILD_DIR, relative to the repository).
  const bin = process.env.TOVRAND_CMD || resolve(uiDir, "..", process.env.BUILD_DIR || "build", "tovrand-cmd");
  if (!existsSync(bin)) {
    throw new Error(`${bin} is missing: build the native side first (bash scripts/build.sh), or set TOVRAND_CMD`);
  }
  return bin;
}

function run(args, env = process.env) {
  return execFileSync(commandRunnerPath(), args, { encoding: "utf8", env }).replace(/\n$/, "");
}

// One command run by the real native side against a data folder, for a page test whose
// answer must come from the application's own rule: the reply, or a throw of the error text
// the bridge would reject the call with.
export function runNativeCommand(dataDir, cmd, args = {}) {
  let out;
  try {
    out = execFileSync(commandRunnerPath(), ["--data", dataDir, "--timeout-ms", "10000", cmd, JSON.stringify(args)], { encoding: "utf8", stdio: "pipe" });
  } catch (e) {
    const text = String(e?.stderr ?? "").trim();
    let message = text;
    try {
      message = JSON.parse(text);
    } catch {
      // not JSON: the runner's own text
    }
    throw typeof message === "string" ? message : text;
  }
  return JSON.parse(out);
}

let cached = null;

// {placeholder, commands: [name…], refusals: {app, shell}}; the refusal texts hold the
// placeholder where the command's name goes.
export function loadNativeContract() {
  if (cached) return cached;
  cached = {
    placeholder: PLACEHOLDER,
    commands: run(["--list"]).split("\n").filter(Boolean),
    refusals: { app: run(["--refusal", PLACEHOLDER]), shell: run(["--refusal", `plugin:${PLACEHOLDER}`]) },
  };
  return cached;
}

// The error text the bridge answers when the page calls `cmd` and the contract lacks it.
export function refusalText(contract, cmd) {
  if (cmd.startsWith("plugin:")) return contract.refusals.shell.replace(`plugin:${PLACEHOLDER}`, cmd);
  return contract.refusals.app.replace(PLACEHOLDER, cmd);
}

// The page's content security policy as the application builds it from these settings
// (endpoint members, as in config.json), so fake servers enter it the way real ones do.
export function contentSecurityPolicy(settingsPath) {
  return run(["--csp"], { ...process.env, TOVRAND_CONFIG: settingsPath });
}
