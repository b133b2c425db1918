// Replaces the whole page with a failure card when rendering throws. React offers this
// only to class components.
import { Component } from "react";

export class ErrorBoundary extends Component {
  constructor(props) {
    super(props);
    this.state = { error: null };
  }

  static getDerivedStateFromError(error) {
    return { error: error ?? new Error() };
  }

  componentDidCatch(error) {
    console.error("Tovrand failed to render:", error);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    const message = error && typeof error.message === "string" && error.message ? error.message : "Unknown error";
    return (
      <div className="boot-failure">
        <div className="boot-failure-card" role="alert">
          <h1>Tovrand failed to load</h1>
          <p>The app hit an unexpected error during startup.</p>
          <pre>{message}</pre>
        </div>
      </div>
    );
  }
}
