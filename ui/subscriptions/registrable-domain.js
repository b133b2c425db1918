// The registrable domain of a host name: the part a site's owner registered, so that every
// subdomain of one site shares one key. The browser helper script keeps the same two lists;
// a shared table test holds the copies equal.

// Second-level labels under which a two-letter country domain registers names one level
// deeper ("example.co.uk").
export const TWO_LABEL_SECOND_LEVEL_TLDS = Object.freeze([
  "co", "com", "org", "net", "gov", "edu", "ac", "mil", "nom", "ne", "or", "gr", "ltd", "plc", "me",
]);

// Shared parent domains of hosting platforms: each tenant below one is its own site.
export const MULTI_TENANT_SUFFIXES = Object.freeze([
  "github.io", "gitlab.io", "netlify.app", "vercel.app", "pages.dev", "wordpress.com", "herokuapp.com",
  "azurewebsites.net", "cloudfront.net", "appspot.com", "firebaseapp.com", "web.app", "blogspot.com",
  "amazonaws.com", "s3.amazonaws.com",
]);

const SUFFIXES_LONGEST_FIRST = [...MULTI_TENANT_SUFFIXES].sort((a, b) => b.length - a.length);
const IPV4 = /^\d{1,3}(?:\.\d{1,3}){3}$/;

export function registrableDomain(host) {
  let h = String(host ?? "").toLowerCase();
  if (h.endsWith(".")) h = h.slice(0, -1);
  const unbracketed = h.startsWith("[") && h.endsWith("]") ? h.slice(1, -1) : h;
  if (unbracketed.includes(":") || IPV4.test(unbracketed)) return unbracketed;
  for (const suffix of SUFFIXES_LONGEST_FIRST) {
    if (h === suffix) return h;
    if (h.endsWith(`.${suffix}`)) {
      const rest = h.slice(0, -(suffix.length + 1)).split(".");
      return `${rest[rest.length - 1]}.${suffix}`;
    }
  }
  const labels = h.split(".");
  if (labels.length <= 2) return h;
  const last = labels[labels.length - 1];
  const second = labels[labels.length - 2];
  if (last.length === 2 && TWO_LABEL_SECOND_LEVEL_TLDS.includes(second)) return labels.slice(-3).join(".");
  return labels.slice(-2).join(".");
}
