// Queues of work in progress: a bordered panel, rows that grow in when they arrive, and the
// list of messages waiting for the classifier.
import { useEffect, useLayoutEffect, useRef } from "react";
import { ProviderIcon } from "../../app/components/Providers.jsx";

const s = (n) => (n === 1 ? "" : "s");

export function QueuePanel({ title, subtitle, children, footerLabel, onFooterAction, className = "", bodyClassName = "" }) {
  return (
    <section className={`scan-queue ${className}`}>
      <header className="scan-queue-head">
        <div className="scan-queue-title">{title}</div>
        {subtitle ? <div className="scan-muted">{subtitle}</div> : null}
      </header>
      <div className={`scan-queue-body ${bodyClassName}`}>{children}</div>
      {onFooterAction ? (
        <button type="button" className="btn btn-secondary scan-queue-footer" onClick={onFooterAction}>
          {footerLabel || "Cancel scan"}
        </button>
      ) : null}
    </section>
  );
}

export const ENTRANCE_MS = 500;

// Grows a new row from no height to its own over 500 ms, two frames after it mounts, then
// takes every style it set away again.
export function QueueRowEntrance({ children, animate = true }) {
  const ref = useRef(null);
  const animateAtMount = useRef(animate);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !animateAtMount.current) return undefined;
    el.style.height = "0px";
    el.style.overflow = "hidden";
    let f2 = 0;
    let timer = 0;
    const clear = () => {
      el.style.removeProperty("height");
      el.style.removeProperty("overflow");
      el.style.removeProperty("transition");
    };
    const f1 = requestAnimationFrame(() => {
      f2 = requestAnimationFrame(() => {
        el.style.transition = `height ${ENTRANCE_MS}ms ease-out`;
        el.style.height = `${el.scrollHeight}px`;
        timer = setTimeout(clear, ENTRANCE_MS);
      });
    });
    return () => {
      cancelAnimationFrame(f1);
      cancelAnimationFrame(f2);
      clearTimeout(timer);
      clear();
    };
  }, []);
  return <div ref={ref} className="scan-row-entrance">{children}</div>;
}

function QueueEntry({ m }) {
  return (
    <div className="scan-queue-entry">
      <div className="private scan-queue-from">{m.from || "(no sender)"}</div>
      <div className="private scan-queue-subject">{m.subject ? `"${m.subject}"` : "(no subject)"}</div>
      <div className="scan-muted">
        <ProviderIcon provider={m.accountProvider} className="icon-3" /> <span className="private">{m.accountLabel}</span>
      </div>
      {m.to && m.to !== m.from ? <div className="private scan-muted">To: {m.to}</div> : null}
      {m.cc ? <div className="private scan-muted">CC: {m.cc}</div> : null}
    </div>
  );
}

export function ClassifierQueue({ messages, emptyLabel = "Waiting for messages to enter the classifier…", footerLabel, onFooterAction }) {
  const list = Array.isArray(messages) ? messages : [];
  // Keys shown before: a row animates only the first time its key appears, and an emptied
  // queue starts afresh.
  const seen = useRef(new Set());
  const fresh = new Set(list.filter((m) => !seen.current.has(m.key)).map((m) => m.key));
  useEffect(() => {
    if (list.length === 0) seen.current.clear();
    else for (const m of list) seen.current.add(m.key);
  });
  const n = list.length;
  return (
    <QueuePanel title="Currently classifying" subtitle={`${n} message${s(n)} added to the queue`} footerLabel={footerLabel} onFooterAction={onFooterAction}>
      {n === 0 ? <div className="scan-muted">{emptyLabel}</div> : null}
      {[...list].reverse().map((m) => (
        <QueueRowEntrance key={m.key} animate={fresh.has(m.key)}>
          <QueueEntry m={m} />
        </QueueRowEntrance>
      ))}
    </QueuePanel>
  );
}
