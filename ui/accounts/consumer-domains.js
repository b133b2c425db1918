// Domains of public consumer mail services (a setting): an address on one of them is a
// personal mailbox, any other domain a professional one.

export const GMAIL_CONSUMER_DOMAINS = new Set(["gmail.com", "googlemail.com"]);

export const ICLOUD_CONSUMER_DOMAINS = new Set(["icloud.com", "me.com", "mac.com"]);

const YAHOO = [
  "yahoo.com", "yahoo.co.uk", "yahoo.ca", "yahoo.com.au", "yahoo.fr", "yahoo.de", "ymail.com", "rocketmail.com",
];
const MICROSOFT = [
  "outlook.com", "hotmail.com", "live.com", "msn.com", "passport.com",
  "hotmail.co.uk", "hotmail.fr", "hotmail.de", "live.co.uk", "outlook.de",
];
const INDEPENDENT = [
  "proton.me", "protonmail.com", "pm.me", "tuta.com", "tutanota.com", "fastmail.com", "fastmail.fm", "hey.com",
  "aol.com", "aim.com", "zoho.com", "zohomail.com", "gmx.com", "gmx.net", "gmx.de", "mail.com", "yandex.com", "yandex.ru",
];

export const CONSUMER_MAIL_DOMAINS = new Set([
  ...GMAIL_CONSUMER_DOMAINS, ...ICLOUD_CONSUMER_DOMAINS, ...YAHOO, ...MICROSOFT, ...INDEPENDENT,
]);
