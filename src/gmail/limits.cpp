// The Gmail request gate: one per account, every request to the Gmail API passing it.
#include "gmail/limits.hpp"

#include <atomic>

#include "config/settings.hpp"
#include "gmail/gmail.hpp"
#include "util/http.hpp"
#include "util/url.hpp"

namespace tovrand::gmail::limits {

// Prices Gmail API requests in quota units and ties each to its account's gate. The resolver
// registered at start-up takes a request, keeps only those under the Gmail base URL, and returns a
// ticket holding the gate and the cost derived from method and path. Order matters in the path
// tests: "/threads/x/trash" is priced as a thread change because the prefix test precedes the
// suffix tests.
unsigned method_units(std::string_view method, std::string_view path) {
  bool post = method == "POST";
  if (path == "/profile") return kGetProfileUnits;
  if (path == "/history") return kHistoryListUnits;
  if (path == "/labels") return post ? kLabelsCreateUnits : kLabelsListUnits;
  if (path == "/messages") return kMessagesListUnits;
  if (path == "/messages/batchModify") return kMessagesBatchModifyUnits;
  if (path == "/messages/send") return kMessagesSendUnits;
  if (path.starts_with("/threads/")) return kThreadsModifyUnits;
  if (path.ends_with("/trash")) return kMessagesTrashUnits;
  if (path.ends_with("/modify")) return kMessagesModifyUnits;
  return kMessagesGetUnits;
}

namespace {

// Allocated once and never freed, so the gates stay usable while other static objects are being
// destroyed at exit.
AccountGates& gates() {
  static auto* g = new AccountGates(RequestGate::Limits{
      .units_per_second = kPerUserUnitsPerSecond,
      .burst_units = kGateBurstUnits,
  });
  return *g;
}

#ifdef TOVRAND_TEST_HOOKS
std::atomic<bool> g_unmetered{false};
#endif

std::optional<GateTicket> gmail_gate(const HttpRequest& req) {
  std::string base = gmail_base();
  // The prefix test alone could accept a longer host name that merely begins with the base's text,
  // so the origin is compared as well.
  if (!req.url.starts_with(base) || !same_origin(req.url, base)) return std::nullopt;
  auto gate = gates().gate_for(req);
  if (!gate) return std::nullopt;
  std::string_view path(req.url);
  path.remove_prefix(base.size());
  // Drops the query so that "/messages?q=x" is priced as "/messages"; without a question mark the
  // whole path is kept.
  path = path.substr(0, path.find('?'));
#ifdef TOVRAND_TEST_HOOKS
  if (g_unmetered.load()) return GateTicket{std::move(gate), 0};
#endif
  return GateTicket{std::move(gate), static_cast<double>(method_units(req.method, path))};
}

const bool registered = (add_http_gate_resolver(gmail_gate), true);

}  // namespace

void note_account_token(const std::string& account_id, const std::string& token) {
  (void)registered;
  gates().note_account_token(account_id, token);
}

#ifdef TOVRAND_TEST_HOOKS
void set_unmetered_for_tests(bool on) { g_unmetered.store(on); }
#endif

}  // namespace tovrand::gmail::limits
