// Inbound authentication under the three trust policies.
#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "mail/internal.hpp"

using namespace tovrand;
using namespace tovrand::mail;

namespace {

// The policies stand at namespace scope because the rows below keep pointers to them.
const InboundAuthPolicy kGmail = TrustedAuthservId{"mx.google.com"};
const InboundAuthPolicy kIcloud = TrustedAuthservDomains{{"icloud.com", "me.com"}};
const InboundAuthPolicy kOutlook = ExchangeCompositeAuth{};

// Each header passed in must end with its own CR LF, or the Subject line would run into it. The
// blank line after Subject ends the header block.
std::string msg(std::string headers) { return headers + "Subject: x\r\n\r\nbody\r\n"; }

struct Case {
  const char* name;
  std::string raw;
  // Passed to the check apart from the raw message, most of which carry no From header at all.
  std::string from;
  const InboundAuthPolicy* policy;
  // Three outcomes: true for an aligned pass under the policy, false when results are there but do
  // not satisfy it, and nullopt when there is nothing to judge, as with no results header, only an
  // arc result, or a From without an address.
  std::optional<bool> expected;
};

TEST(MailAuth, CheckInboundAuthentication) {
  // This value opens with a result instead of a server name, and its second line starts with a
  // space, so it is a folded part of the same header. Two rows use it and differ only in the
  // X-MS-Exchange-Organization-AuthAs header, which shows that compauth=pass alone is not enough.
  const std::string outlook_ar =
      "Authentication-Results: spf=pass (sender IP is 1.2.3.4) smtp.mailfrom=example.com; dkim=none;\r\n"
      " dmarc=pass action=none header.from=example.com;compauth=pass reason=100\r\n";
  // A pass counts only if its domain aligns with the sender's: SPF for other.net does not help
  // example.com, while DKIM for example.com covers news.example.com. Only the first results header
  // is read, so a later pass cannot replace an earlier fail. For iCloud, "mx01.mail.icloud.com."
  // matches as a subdomain, but "evilicloud.com" does not, since no dot stands before the suffix.
  const Case cases[] = {
      {"gmail_trusted_caps_dkim_parent",
       msg("Authentication-Results: MX.GOOGLE.COM; dkim=pass header.i=@example.com header.d=example.com; spf=neutral\r\n"),
       "Ann <ann@news.example.com>", &kGmail, true},
      {"gmail_spf_unrelated_dkim_fail",
       msg("Authentication-Results: mx.google.com; spf=pass smtp.mailfrom=bounce@other.net; dkim=fail header.d=example.com\r\n"),
       "ann@example.com", &kGmail, false},
      {"gmail_only_arc", msg("Authentication-Results: mx.google.com; arc=pass\r\n"), "ann@example.com", &kGmail,
       std::nullopt},
      {"gmail_untrusted_id", msg("Authentication-Results: mx.evil.com; dkim=pass header.d=example.com\r\n"),
       "ann@example.com", &kGmail, false},
      {"gmail_no_authserv_id", msg("Authentication-Results: dkim=pass header.d=example.com\r\n"), "ann@example.com",
       &kGmail, false},
      {"gmail_dkim_header_i", msg("Authentication-Results: mx.google.com; dkim=pass header.i=@Example.COM.\r\n"),
       "ann@example.com", &kGmail, true},
      {"gmail_dmarc", msg("Authentication-Results: mx.google.com; dmarc=pass (p=NONE) header.from=example.com\r\n"),
       "ann@example.com", &kGmail, true},
      {"only_first_header_read",
       msg("Authentication-Results: mx.google.com; dkim=fail header.d=example.com\r\n"
           "Authentication-Results: mx.google.com; dkim=pass header.d=example.com\r\n"),
       "ann@example.com", &kGmail, false},
      {"authserv_none", msg("Authentication-Results: none; dkim=pass header.d=example.com\r\n"), "ann@example.com",
       &kIcloud, false},
      {"icloud_subdomain_trailing_dot",
       msg("Authentication-Results: mx01.mail.icloud.com.; dkim=pass header.d=example.com\r\n"), "ann@example.com",
       &kIcloud, true},
      {"icloud_suffix_without_dot", msg("Authentication-Results: evilicloud.com; dkim=pass header.d=example.com\r\n"),
       "ann@example.com", &kIcloud, false},
      {"outlook_compauth", msg(outlook_ar + "X-MS-Exchange-Organization-AuthAs: Anonymous\r\n"),
       "Ann <ann@example.com>", &kOutlook, true},
      {"outlook_without_required_header", msg(outlook_ar), "Ann <ann@example.com>", &kOutlook, false},
      {"outlook_without_compauth",
       msg("Authentication-Results: spf=pass smtp.mailfrom=example.com\r\nX-MS-Exchange-Organization-AuthAs: Internal\r\n"),
       "ann@example.com", &kOutlook, false},
      {"two_senders", msg("Authentication-Results: mx.google.com; dkim=pass header.d=example.com\r\n"),
       "a@example.com, b@example.com", &kGmail, false},
      {"quoted_name_hides_address", msg("Authentication-Results: mx.google.com; dkim=pass header.d=example.com\r\n"),
       "\"ceo@example.com <ceo@example.com>\" <x@evil.com>", &kGmail, false},
      {"from_without_address", msg("Authentication-Results: mx.google.com; dkim=pass header.d=example.com\r\n"),
       "Nobody", &kGmail, std::nullopt},
      {"no_results_header", msg("From: a@example.com\r\n"), "ann@example.com", &kGmail, std::nullopt},
      {"semicolon_in_quotes_and_comment",
       msg("Authentication-Results: mx.google.com; dkim=pass (good; \"sig\") header.d=\"example.com\";\r\n"),
       "ann@example.com", &kGmail, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The policy pointer is dereferenced unchecked, so every row must set it.
    EXPECT_EQ(check_inbound_authentication(c.raw, c.from, *c.policy), c.expected);
  }
}

TEST(MailAuth, InnerOperations) {
  EXPECT_EQ(normalize_domain(" @Sub.Example.COM. "), "sub.example.com");
  // Only what follows the last "@" is kept as the domain.
  EXPECT_EQ(normalize_domain("bounce@a@Example.org"), "example.org");
  // Once the spaces and the dot are trimmed nothing is left, which gives nullopt and not an empty
  // string.
  EXPECT_EQ(normalize_domain(" . "), std::nullopt);
  // Alignment works in both directions, parent to child and child to parent, but only at a label
  // boundary, so "badexample.com" fails.
  EXPECT_TRUE(domains_aligned("news.example.com", "example.com"));
  EXPECT_TRUE(domains_aligned("example.com.", "NEWS.example.com"));
  EXPECT_FALSE(domains_aligned("badexample.com", "example.com"));
  EXPECT_FALSE(domains_aligned("", "example.com"));
  EXPECT_EQ(address_domain("a@ example.com "), "example.com");
  EXPECT_EQ(address_domain("a@"), std::nullopt);
  std::vector<std::string_view> tokens = {"dkim=pass", "header.d=\"x.com\";", "header.s="};
  EXPECT_EQ(authentication_property(tokens, "header.d"), "x.com");
  // A property present without a value gives an empty string, and an absent one gives nullopt;
  // callers can tell the two apart.
  EXPECT_EQ(authentication_property(tokens, "header.s"), "");
  EXPECT_EQ(authentication_property(tokens, "header.i"), std::nullopt);
}

// Settings are shared by the whole process. The policies are read after set_settings, and the last
// line puts the defaults back so that later tests do not see these values. The checks are EXPECT
// and not ASSERT, so a mismatch still reaches that reset.
TEST(MailAuth, PoliciesFromSettings) {
  Settings s;
  s.gmail_authserv_id = "mx.example.net";
  s.icloud_authserv_domains = {"mail.example", "alt.example"};
  set_settings(s);
  EXPECT_EQ(gmail_auth_policy(), InboundAuthPolicy(TrustedAuthservId{"mx.example.net"}));
  EXPECT_EQ(icloud_auth_policy(), InboundAuthPolicy(TrustedAuthservDomains{{"mail.example", "alt.example"}}));
  // No Outlook value is set above, so these names are expected to hold without any configuration.
  EXPECT_EQ(outlook_auth_policy(), InboundAuthPolicy(ExchangeCompositeAuth{"compauth", "x-ms-exchange-organization-authas"}));
  set_settings(Settings{});
}

}  // namespace
