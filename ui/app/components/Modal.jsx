// A general dialog: overlay, focus kept inside while open, Escape closes, focus returns
// to where it was when it closes. A dialog whose Escape does more than a click beside it
// passes onEscape; one that other code refers to by its title's id passes titleId.
import { useEffect, useId, useRef } from "react";
import { pushEscapeLayer } from "./layers.js";

const FOCUSABLE =
  'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])';

export function focusableIn(root) {
  if (!root) return [];
  return [...root.querySelectorAll(FOCUSABLE)].filter(
    (el) => !(el.matches("[tabindex]") && el.getAttribute("tabindex") === "-1"),
  );
}

// Can the element take the focus back and keep the keys working: still in the page, shown,
// and not the bare body (which scrolls nothing in this frame)?
function canTakeFocus(el) {
  if (!el || !el.isConnected || typeof el.focus !== "function") return false;
  if (el === document.body || el === document.documentElement) return false;
  if (el.closest("[hidden], [inert]")) return false;
  if (typeof el.checkVisibility === "function") return el.checkVisibility({ visibilityProperty: true });
  return getComputedStyle(el).visibility !== "hidden";
}

// The scrolling container of what sits in the middle of the window, made focusable for the
// script only, so Space, Page Down and Home scroll it again.
function scrollerInView() {
  if (typeof document.elementFromPoint !== "function") return null;
  const hit = document.elementFromPoint(window.innerWidth / 2, window.innerHeight / 2);
  for (let el = hit; el && el !== document.body; el = el.parentElement) {
    const s = getComputedStyle(el);
    if (/auto|scroll/.test(s.overflowY) && el.scrollHeight > el.clientHeight) {
      if (!el.hasAttribute("tabindex")) el.setAttribute("tabindex", "-1");
      return el;
    }
  }
  return null;
}

// Focus goes back where it was; when that element is gone or hidden (the view changed while
// the dialog was open, as when the tray opens one), to the view's scroller instead.
export function returnFocus(opener) {
  const target = canTakeFocus(opener) ? opener : scrollerInView();
  if (target) target.focus({ preventScroll: true });
  else if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur?.();
}

export function Modal({
  title,
  onClose,
  children,
  footer,
  maxWidthClassName = "max-w-3xl",
  noFooterBorder = false,
  compact = false,
  subtitle,
  titleId: givenTitleId,
  onEscape,
}) {
  const dialogRef = useRef(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const onEscapeRef = useRef(null);
  onEscapeRef.current = onEscape ?? onClose;
  const ownTitleId = useId();
  const titleId = givenTitleId ?? ownTitleId;

  useEffect(() => {
    const opener = document.activeElement;
    const dialog = dialogRef.current;
    if (dialog && !dialog.contains(document.activeElement)) {
      const first = focusableIn(dialog)[0];
      if (first) first.focus();
    }
    const popLayer = pushEscapeLayer(onEscapeRef);
    const onKey = (e) => {
      if (e.key !== "Tab") return;
      const d = dialogRef.current;
      if (!d) return;
      const items = focusableIn(d);
      if (items.length === 0) {
        e.preventDefault();
        d.focus();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      const active = document.activeElement;
      if (!d.contains(active)) {
        e.preventDefault();
        (e.shiftKey ? last : first).focus();
      } else if (!e.shiftKey && active === last) {
        e.preventDefault();
        first.focus();
      } else if (e.shiftKey && active === first) {
        e.preventDefault();
        last.focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      popLayer();
      returnFocus(opener);
    };
  }, []);

  return (
    <div className="overlay overlay-modal" onClick={() => onCloseRef.current?.()}>
      <div
        ref={dialogRef}
        className={`modal ${maxWidthClassName}${compact ? " is-compact" : ""}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        onClick={(e) => e.stopPropagation()}
      >
        <div className="modal-header">
          {subtitle ? (
            <div>
              <h2 id={titleId}>{title}</h2>
              <p className="modal-subtitle">{subtitle}</p>
            </div>
          ) : (
            <h2 id={titleId}>{title}</h2>
          )}
          <button type="button" className="icon-button" aria-label="Close" onClick={() => onCloseRef.current?.()}>
            ✕
          </button>
        </div>
        <div className="modal-body">{children}</div>
        {footer ? <div className={`modal-footer${noFooterBorder ? " no-border" : ""}`}>{footer}</div> : null}
      </div>
    </div>
  );
}
