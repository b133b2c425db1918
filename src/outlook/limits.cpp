// The Outlook request gate: one per mailbox (account), every request to Graph passing it.
#include "outlook/limits.hpp"

#include "config/settings.hpp"
#include "util/http.hpp"
#include "util/url.hpp"

namespace tovrand::outlook::limits {

namespace {

// Built on first use and never deleted, so a request sent during static destruction still finds
// its gates.
AccountGates& gates() {
  static auto* g = new AccountGates(RequestGate::Limits{
      .max_in_flight = kMailboxConcurrency,
      .window_requests = kMailboxRequestsPerWindow,
      .window = kMailboxRequestWindow,
  });
  return *g;
}

// A request to any origin but the configured Graph base gets no ticket here and takes up nothing
// of a mailbox's allowance.
std::optional<GateTicket> graph_gate(const HttpRequest& req) {
  if (!same_origin(req.url, settings().graph_api_base)) return std::nullopt;
  auto gate = gates().gate_for(req);
  if (!gate) return std::nullopt;
  return GateTicket{std::move(gate), 1};
}

// The comma expression registers the resolver during static initialisation and leaves the flag
// true.
const bool registered = (add_http_gate_resolver(graph_gate), true);

}  // namespace

void note_account_token(const std::string& account_id, const std::string& token) {
  (void)registered;
  gates().note_account_token(account_id, token);
}

}  // namespace tovrand::outlook::limits
