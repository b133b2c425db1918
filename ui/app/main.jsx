import { createRoot } from "react-dom/client";
import { useEffect, useState } from "react";
import { invoke } from "./native.js";
import "./styles.css";

function App() {
  const [status, setStatus] = useState("starting");
  useEffect(() => {
    invoke("log_debug", { message: "App launched" })
      .then(() => setStatus("ready"))
      .catch((e) => setStatus(`error: ${String(e)}`));
  }, []);
  return (
    <main className="shell">
      <h1>Tovrand</h1>
      <p data-testid="bridge-status">Native bridge: {status}</p>
    </main>
  );
}

createRoot(document.getElementById("root")).render(<App />);
