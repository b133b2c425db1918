// Feeds arbitrary bytes to every entry point of the message parser: the three provider
// builders, the scan, the JSON forms and the helpers that take header text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "mail/mail.hpp"
#include "util/json.hpp"

using namespace tovrand;
using namespace tovrand::mail;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_settings(Settings{});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);

  auto gmail = build_gmail_message("acc", "id", std::nullopt, raw.substr(0, 24), std::nullopt, raw);
  auto outlook = build_outlook_message(raw, "id", false, std::nullopt, "acc");
  ImapFetchedMessage f;
  f.header_section = raw.substr(0, raw.size() / 2);
  f.body_section = raw.substr(raw.size() / 2);
  auto icloud = build_icloud_message("acc", f);
  for (auto* m : {&gmail, &outlook, &icloud}) {
    if (!*m) continue;
    (void)dump_json(to_json(**m));
    (void)dump_json(to_json(to_inbound_message(**m, 1)));
  }
  SenderGroups groups("me@example.com", ScanListIdForm::AsRecorded);
  if (auto s = scan_message_from_raw(raw)) groups.add(*s);
  if (icloud) groups.add(scan_message_from_record(*icloud));
  for (const auto& g : groups.take_sorted()) (void)dump_json(to_json(g));

  // The same bytes as header text.
  (void)decode_header_text(raw);
  (void)split_address_list(raw);
  (void)parse_address_list(raw);
  (void)bare_address(raw);
  (void)address_display_name(raw);
  (void)parse_mailto(raw);
  (void)normalize_message_id(raw);
  for (const InboundAuthPolicy& p : {gmail_auth_policy(), icloud_auth_policy(), outlook_auth_policy()})
    (void)evaluate_authentication_results(raw, "example.com", p);
  return 0;
}
