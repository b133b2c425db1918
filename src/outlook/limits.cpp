// The Outlook request gate: one per mailbox (account), every request to Graph passing it.
#include "outlook/limits.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "config/settings.hpp"
#include "util/http.hpp"
#include "util/url.hpp"

namespace tovrand::outlook::limits {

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
  l.max_in_flight = kMailboxConcurrency;
  l.window_requests = kMailboxRequestsPerWindow;
  l.window = kMailboxRequestWindow;
  return l;
}

std::string bearer_token(const HttpRequest& req) {
  for (const auto& [k, v] : req.headers)
    if (k == "Authorization" && v.starts_with("Bearer ")) return v.substr(7);
  return {};
}

std::optional<GateTicket> graph_gate(const HttpRequest& req) {
  const std::string& base = settings().graph_api_base;
  if (!same_origin(req.url, base)) return std::nullopt;
  std::string token = bearer_token(req);
  if (token.empty()) return std::nullopt;
  auto& g = gates();
  std::lock_guard lk(g.mu);
  auto owner = g.account_of.find(token);
  // A token handed in from outside the cache (tests, the connect flow) is its own mailbox.
  const std::string& key = owner != g.account_of.end() ? owner->second : token;
  auto& gate = g.by_account[key];
  if (!gate) gate = std::make_shared<RequestGate>(gate_limits());
  return GateTicket{gate, 1};
}

const bool registered = (add_http_gate_resolver(graph_gate), true);

}  // namespace

void note_account_token(const std::string& account_id, const std::string& token) {
  (void)registered;
  auto& g = gates();
  std::lock_guard lk(g.mu);
  // Older tokens stay tied to the account: requests may still carry them (several refreshes
  // can run at once), and each must pass the same gate. One entry per grant is little.
  g.account_of[token] = account_id;
}

}  // namespace tovrand::outlook::limits
