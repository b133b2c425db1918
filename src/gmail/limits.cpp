// The Gmail request gate: one per account, every request to the Gmail API passing it.
#include "gmail/limits.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "config/settings.hpp"
#include "gmail/gmail.hpp"
#include "util/http.hpp"
#include "util/url.hpp"

namespace tovrand::gmail::limits {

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

struct Gates {
  std::mutex mu;
  std::map<std::string, std::string> account_of;  // access token -> account id
  std::map<std::string, std::shared_ptr<RequestGate>> by_account;
};
Gates& gates() {
  static auto* g = new Gates;
  return *g;
}

RequestGate::Limits gate_limits() {
  RequestGate::Limits l;
  l.units_per_second = kPerUserUnitsPerSecond;
  l.burst_units = kGateBurstUnits;
  return l;
}

std::string bearer_token(const HttpRequest& req) {
  for (const auto& [k, v] : req.headers)
    if (k == "Authorization" && v.starts_with("Bearer ")) return v.substr(7);
  return {};
}

std::optional<GateTicket> gmail_gate(const HttpRequest& req) {
  std::string base = gmail_base();
  if (!req.url.starts_with(base) || !same_origin(req.url, base)) return std::nullopt;
  std::string token = bearer_token(req);
  if (token.empty()) return std::nullopt;
  std::string_view path(req.url);
  path.remove_prefix(base.size());
  path = path.substr(0, path.find('?'));
  auto& g = gates();
  std::lock_guard lk(g.mu);
  auto owner = g.account_of.find(token);
  // A token handed in from outside the cache (tests, the connect flow) is its own account.
  const std::string& key = owner != g.account_of.end() ? owner->second : token;
  auto& gate = g.by_account[key];
  if (!gate) gate = std::make_shared<RequestGate>(gate_limits());
  return GateTicket{gate, static_cast<double>(method_units(req.method, path))};
}

const bool registered = (add_http_gate_resolver(gmail_gate), true);

}  // namespace

void note_account_token(const std::string& account_id, const std::string& token) {
  (void)registered;
  auto& g = gates();
  std::lock_guard lk(g.mu);
  // Older tokens stay tied to the account: requests may still carry them (several refreshes
  // can run at once), and each must pass the same gate. One entry per grant is little.
  g.account_of[token] = account_id;
}

}  // namespace tovrand::gmail::limits
