// The Help tab: every article on one page, narrowed by a search box; also where the
// feedback form opens and the setup wizard can be run again.
import { useEffect, useRef, useState } from "react";
import { HELP_ARTICLES, filterArticles } from "../help-articles.jsx";
import { ConfirmDialog } from "../components/ConfirmDialog.jsx";
import { Icon } from "../components/Icons.jsx";
import { slotFor } from "../plugins.js";
import { APP_VERSION } from "../version.js";
import { isTextField } from "../text-fields.js";

export function HelpView({ isActive, onRerunWizard, accounts, modelConfig, feedbackOpenRequest, onFeedbackClosed }) {
  const [search, setSearch] = useState("");
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [feedbackOpen, setFeedbackOpenState] = useState(false);
  // Known at once, not a render later: the tray's request makes the tab active and opens the
  // form in one step, and the search box must not take the focus from the form's dialog.
  const feedbackShown = useRef(false);
  const setFeedbackOpen = (open) => {
    feedbackShown.current = open;
    setFeedbackOpenState(open);
  };
  const rootRef = useRef(null);
  const searchRef = useRef(null);
  const FeedbackForm = slotFor("FeedbackForm");

  // The tray's "Send Feedback" raises the counter; each new value opens the form.
  useEffect(() => {
    if (!(feedbackOpenRequest > 0)) return;
    if (FeedbackForm) setFeedbackOpen(true);
    else onFeedbackClosed?.();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [feedbackOpenRequest]);

  useEffect(() => {
    if (!isActive || feedbackShown.current) return undefined;
    const scroller = rootRef.current?.closest(".tab-panel");
    if (scroller && scroller.scrollTop > 0) return undefined;
    const t = setTimeout(() => {
      if (!feedbackShown.current) searchRef.current?.focus();
    }, 50);
    return () => clearTimeout(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [isActive]);

  useEffect(() => {
    if (!isActive || feedbackOpen || confirmOpen) return undefined;
    const onKey = (e) => {
      const input = searchRef.current;
      if (e.key === "Escape") {
        setSearch("");
        if (document.activeElement === input) input.blur();
        return;
      }
      if (e.key.length !== 1 || e.ctrlKey || e.altKey || e.metaKey) return;
      if (document.activeElement === input || isTextField(document.activeElement)) return;
      e.preventDefault();
      setSearch((s) => s + e.key);
      input?.focus();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [isActive, feedbackOpen, confirmOpen]);

  const shown = filterArticles(HELP_ARTICLES, search);
  const closeFeedback = () => {
    setFeedbackOpen(false);
    onFeedbackClosed?.();
  };

  return (
    <div className="view help-view" ref={rootRef}>
      <header className="view-header">
        <div>
          <h1>Help</h1>
          <p className="view-lede">
            Everything you need to know about Tovrand, collected in one place for your convenience.
          </p>
        </div>
        <div className="view-actions">
          <button
            type="button"
            className="btn btn-secondary"
            onClick={() => setFeedbackOpen(true)}
            disabled={!FeedbackForm}
            title={FeedbackForm ? undefined : "Feedback is not available in this build"}
          >
            <Icon name="feedback" /> Send Feedback
          </button>
          <button type="button" className="btn btn-secondary" onClick={() => setConfirmOpen(true)}>
            <Icon name="restart" /> Rerun Setup Wizard
          </button>
        </div>
      </header>

      <div className="search-box help-search">
        <Icon name="search" className="icon search-icon" />
        <input
          ref={searchRef}
          type="text"
          value={search}
          placeholder="Search articles..."
          aria-label="Search articles"
          onChange={(e) => setSearch(e.target.value)}
        />
        {search ? (
          <button type="button" className="search-clear" aria-label="Clear search" onClick={() => setSearch("")}>
            <Icon name="close" />
          </button>
        ) : null}
      </div>

      <div className="help-articles">
        {shown.length === 0 ? (
          <p className="help-empty">
            No articles match “{search}”. Try different search terms, or accept that some questions don't have answers.
          </p>
        ) : (
          shown.map((a) => (
            <article key={a.id} className="card help-article theme-prose" data-article-id={a.id}>
              <h3>{a.title}</h3>
              {a.content}
            </article>
          ))
        )}
      </div>

      <p className="help-version">Tovrand v{APP_VERSION}</p>

      <ConfirmDialog
        open={confirmOpen}
        title="Rerun setup wizard?"
        description="Rerunning the setup wizard puts all your accounts back into Learning Mode, so Tovrand stops acting on new mail until you switch each one to Live again. Your rules, contacts, and allow and block lists are kept."
        confirmLabel="Rerun wizard"
        cancelLabel="Cancel"
        onCancel={() => setConfirmOpen(false)}
        onConfirm={() => {
          setConfirmOpen(false);
          onRerunWizard?.();
        }}
      />
      {feedbackOpen && FeedbackForm ? (
        <FeedbackForm accounts={accounts} modelConfig={modelConfig} onClose={closeFeedback} />
      ) : null}
    </div>
  );
}
