// The building blocks of help articles.
import { openUrl } from "./open-url.js";

export function P({ children }) {
  return <p className="help-p">{children}</p>;
}

export function Section({ title, children }) {
  return (
    <div className="help-section">
      <h4>{title}</h4>
      {children}
    </div>
  );
}

export function Bullets({ items }) {
  return (
    <ul className="help-bullets">
      {items.map((item, i) => (
        <li key={i}>{item}</li>
      ))}
    </ul>
  );
}

export function Steps({ items }) {
  return (
    <ol className="help-steps">
      {items.map((item, i) => (
        <li key={i}>
          <span className="help-step-number" aria-hidden="true">
            {i + 1}
          </span>
          <span>{item}</span>
        </li>
      ))}
    </ol>
  );
}

export function Code({ children }) {
  return <code>{children}</code>;
}

export function Callout({ children }) {
  return <div className="help-callout">{children}</div>;
}

export function ExtLink({ href, children }) {
  return (
    <a
      href={href}
      target="_blank"
      rel="noreferrer"
      onClick={(e) => {
        e.preventDefault();
        openUrl(href).catch((err) => console.error("Failed to open link:", err));
      }}
    >
      {children}
    </a>
  );
}
