// The three mail providers: their icons, badges and choice buttons.
import icloudIcon from "../assets/icloud.svg";
import outlookIcon from "../assets/outlook.svg";
import { providerLabel } from "../providers.js";

// The Gmail icon is kept inline: a white disc with a thin red ring around the envelope mark.
const GMAIL_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024" viewBox="0 0 1024 1024">' +
  '<circle cx="512" cy="512" r="500" fill="#fff"/>' +
  '<circle cx="512" cy="512" r="488" fill="none" stroke="#EA4335" stroke-width="24"/>' +
  '<path d="M262 372v318a40 40 0 0 0 40 40h62V452z" fill="#4285F4"/>' +
  '<path d="M762 372v318a40 40 0 0 1-40 40h-62V452z" fill="#34A853"/>' +
  '<path d="M262 372l250 188 250-188" fill="none" stroke="#EA4335" stroke-width="92" stroke-linejoin="round"/>' +
  '<path d="M716 336a46 46 0 0 1 46 36l-102 78v-88z" fill="#FBBC04"/>' +
  "</svg>";
const gmailIcon = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(GMAIL_SVG)}`;

const ICONS = { gmail: gmailIcon, icloud: icloudIcon, outlook: outlookIcon };

export function ProviderIcon({ provider, className = "provider-icon" }) {
  const icon = ICONS[provider];
  if (!icon) return null;
  return <img src={icon} alt="" aria-hidden="true" className={`provider-icon-img ${className}`} draggable="false" />;
}

export function ProviderBadge({ provider, label, size = "sm", className = "" }) {
  return (
    <span className={`provider-badge provider-${provider} provider-badge-${size} ${className}`}>
      <ProviderIcon provider={provider} className={size === "md" ? "icon-3-5" : "icon-3"} />
      <span>{label ?? providerLabel(provider)}</span>
    </span>
  );
}

export function ProviderButton({ provider, label, selected, onClick }) {
  return (
    <button
      type="button"
      className={`provider-button provider-${provider}${selected ? " is-selected" : ""}`}
      aria-pressed={!!selected}
      onClick={onClick}
    >
      <ProviderIcon provider={provider} className="icon-3-5" />
      <span>{label ?? providerLabel(provider)}</span>
    </button>
  );
}
