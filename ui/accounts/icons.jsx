// Line icons used only by the account views (24-unit grid, current colour).
const svg = (children, className = "icon") => (
  <svg className={className} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.8"
    strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false">
    {children}
  </svg>
);

export const InfoIcon = ({ className }) =>
  svg(<><circle cx="12" cy="12" r="9" /><path d="M12 11v5.5M12 7.6v.1" /></>, className);
export const ChevronIcon = ({ className }) => svg(<path d="m9 6 6 6-6 6" />, className);
export const CheckIcon = ({ className }) => svg(<path d="m5 12.5 4.5 4.5L19 7.5" />, className);
