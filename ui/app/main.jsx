// Page start-up: the areas register their views and engines, product analytics starts,
// then the root view renders inside the error boundary.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles.css";
import "./areas.js";
import { invoke, isNativeShell } from "./native.js";
import { startProductAnalytics } from "./neighbours.js";
import { ErrorBoundary } from "./components/ErrorBoundary.jsx";
import { App } from "./App.jsx";

// Inside the shell the page's diagnostic lines go to log_debug; the first says it started.
if (isNativeShell()) invoke("log_debug", { message: "App launched" }).catch(() => {});
startProductAnalytics();
createRoot(document.getElementById("root")).render(
  <StrictMode>
    <ErrorBoundary>
      <App />
    </ErrorBoundary>
  </StrictMode>,
);
