// Starts the native fake model server (Anthropic, OpenAI and Ollama on loopback) once for
// the page tests and hands its address to them as "fakeModelBase" (null when the native
// build is missing: the tests that need it are then skipped with a warning). The browser
// tests start it the same way.
import { startFakeModelServer } from "../../e2e/triage.mjs";

export default async function setup({ provide }) {
  const server = await startFakeModelServer();
  if (!server) {
    console.warn("fake model server not built (build/fake_model_server): tests against it are skipped");
    provide("fakeModelBase", null);
    return () => {};
  }
  provide("fakeModelBase", server.base);
  return () => server.stop();
}
