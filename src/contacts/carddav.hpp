#pragma once
// The iCloud address book over CardDAV: discovery by PROPFIND, the vCards by GET, and the
// small readers of multistatus answers and vCards. Every URL an answer or a redirect names
// is vetted before anything (the app password above all) is sent there.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account.hpp"
#include "contacts/store.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace tovrand::contacts {

inline constexpr std::size_t kVcardDownloadsInFlight = 8;

// The root as configured, with a "/" added when it does not end in one.
std::string carddav_root_url();

// https only, no userinfo, a host within the trusted domain, no explicit port (443 on
// https is dropped by normalisation). The resolved URL's normalised text, or the refusal.
Result<std::string> resolve_carddav_href(std::string_view base, std::string_view href);

// The multistatus scanner: local names matched without regard to ASCII case, prefixes
// ignored, no entity decoding.
std::optional<std::string> xml_element_text(std::string_view text, std::string_view local_name);
std::vector<std::string> split_multistatus_responses(std::string_view text);
Result<std::vector<std::string>> find_addressbook_collections(std::string_view multistatus);
Result<std::vector<std::string>> find_vcard_hrefs(std::string_view multistatus, std::string_view collection_url);

std::optional<FetchedContact> parse_vcard(std::string_view text);

// The request bodies, exactly as sent.
extern const std::string_view kPropfindPrincipal;
extern const std::string_view kPropfindHomeSet;
extern const std::string_view kPropfindCollections;
extern const std::string_view kPropfindVcards;

Task<Result<std::vector<FetchedContact>>> fetch_icloud_contacts(AppHandle app, Account account);

}  // namespace tovrand::contacts
