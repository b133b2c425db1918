// The analytics view's questions over the log: totals, time saved per bucket, per action and
// per account in a range, the lifetime summary, and the account aliases. One streaming pass
// over analytics.jsonl; no event list is held.
#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "accounts/account.hpp"
#include "analytics/log.hpp"
#include "analytics/queries.hpp"
#include "app/dispatch.hpp"

namespace tovrand::analytics {

namespace {

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kWeek = 604'800'000;
constexpr std::size_t kMaxSeriesPoints = 10'000;

struct Totals {
  std::uint64_t count = 0;
  std::uint64_t sec = 0;
};

struct Point {
  std::map<std::string, std::uint64_t> counts;
  std::uint64_t sec = 0;
};

std::int64_t bucket_start(std::int64_t t, std::int64_t size) { return t - t % size; }

// An outcome that did nothing to the message: a later action on it stands in for it.
bool did_nothing(std::string_view action) { return action == "allowed" || action == "error"; }

void take_back(std::uint64_t& n, std::uint64_t by) { n -= std::min(n, by); }

// What a counted do-nothing event added, so an event replacing it can take it back once.
// The totals live in node-based maps, whose elements stay where they are as others are added.
struct Contribution {
  Totals* action = nullptr;
  Totals* account = nullptr;
  Point* point = nullptr;  // null when its bucket lies before the series' window
  std::uint64_t* point_count = nullptr;
  std::uint64_t sec = 0;
};

Json sorted_totals(const std::unordered_map<std::string, Totals>& m, const char* key) {
  std::vector<std::pair<std::string, Totals>> v(m.begin(), m.end());
  std::stable_sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.second.sec > b.second.sec; });
  Json out = Json::array();
  for (auto& [name, t] : v)
    if (t.count > 0) out.push_back(Json{{key, name}, {"count", t.count}, {"totalSec", t.sec}});
  return out;
}

}  // namespace

std::uint32_t seconds_saved_for_action(std::string_view action) {
  if (action == "moved") return 12;
  if (action == "label" || action == "labeled") return 6;
  if (action == "trashed") return 10;
  if (action == "blocked") return 5;
  if (action == "archived") return 8;
  if (action == "quarantined") return 20;
  if (action == "unsubscribed") return 90;
  return 0;
}

std::string_view bucket_for_range(std::int64_t start, std::int64_t end) {
  __int128 range = static_cast<__int128>(end) - start;
  if (range <= 172'800'000) return "hour";
  if (range <= 7'776'000'000LL) return "day";
  return "week";
}

Json query_analytics(std::int64_t start, std::int64_t end, const std::optional<std::vector<std::string>>& account_ids,
                     const std::optional<std::vector<std::string>>& actions) {
  auto bucket = bucket_for_range(start, end);
  std::int64_t size = bucket == "hour" ? kHour : bucket == "day" ? kDay : kWeek;

  // The series covers the aligned start to end, at most kMaxSeriesPoints buckets: a longer
  // run keeps the buckets that end at `end`'s bucket.
  std::int64_t first = bucket_start(start, size);
  std::int64_t last = bucket_start(end, size);
  if (first <= last) {
    __int128 buckets = (static_cast<__int128>(last) - first) / size + 1;
    if (buckets > static_cast<__int128>(kMaxSeriesPoints))
      first = static_cast<std::int64_t>(static_cast<__int128>(last) - static_cast<__int128>(kMaxSeriesPoints - 1) * size);
  }

  std::unordered_set<std::string> account_set, action_set;
  if (account_ids) account_set.insert(account_ids->begin(), account_ids->end());
  if (actions) action_set.insert(actions->begin(), actions->end());

  std::optional<std::int64_t> earliest;
  Totals total;
  std::unordered_map<std::string, Totals> per_action, per_account;
  std::map<std::int64_t, Point> series;
  std::unordered_map<std::string, Contribution> replaceable;
  for_each_analytics_event([&](const AnalyticsEvent& e) {
    if (!earliest || e.ts < *earliest) earliest = e.ts;
    // Taken back whether or not this event passes: the message is counted where its last
    // outcome lies, once.
    if (e.replaces) {
      if (auto it = replaceable.find(*e.replaces); it != replaceable.end()) {
        auto& c = it->second;
        take_back(c.action->count, 1);
        take_back(c.action->sec, c.sec);
        take_back(c.account->count, 1);
        take_back(c.account->sec, c.sec);
        take_back(total.count, 1);
        take_back(total.sec, c.sec);
        if (c.point) {
          take_back(*c.point_count, 1);
          take_back(c.point->sec, c.sec);
        }
        replaceable.erase(it);
      }
    }
    if (e.ts < start || e.ts > end) return;
    if (account_ids && !account_set.count(e.account_id)) return;
    if (actions && !action_set.count(e.action)) return;
    std::uint64_t s = seconds_saved_for_action(e.action);
    auto& a = per_action[e.action];
    ++a.count;
    a.sec += s;
    auto& acc = per_account[e.account_id];
    ++acc.count;
    acc.sec += s;
    ++total.count;
    total.sec += s;
    Contribution* c = did_nothing(e.action) ? &(replaceable[e.id] = Contribution{&a, &acc, nullptr, nullptr, s}) : nullptr;
    std::int64_t b = bucket_start(e.ts, size);
    if (b < first) return;  // before the series' window: counted in the totals only
    auto& p = series[b];
    auto& n = p.counts[e.action];
    ++n;
    p.sec += s;
    if (c) {
      c->point = &p;
      c->point_count = &n;
    }
  });
  // Fill the empty buckets from the aligned start up to end; stop rather than overflow.
  for (__int128 a = first; a <= end; a += size) series.try_emplace(static_cast<std::int64_t>(a));

  Json points = Json::array();
  for (auto& [ts, p] : series) {
    Json counts = Json::object();
    for (auto& [action, n] : p.counts)
      if (n > 0) counts[action] = n;
    points.push_back(Json{{"ts", ts}, {"counts", std::move(counts)}, {"timeSavedSec", p.sec}});
  }
  Json out = Json::object();
  out["totalCount"] = total.count;
  out["totalSec"] = total.sec;
  out["bucket"] = std::string(bucket);
  out["series"] = std::move(points);
  out["perAction"] = sorted_totals(per_action, "action");
  out["perAccount"] = sorted_totals(per_account, "accountId");
  if (earliest) out["earliestTs"] = *earliest;
  return out;
}

Json lifetime_analytics_summary() {
  std::uint64_t count = 0, sec = 0;
  std::optional<std::int64_t> since;
  std::unordered_map<std::string, std::uint64_t> replaceable;  // id -> seconds it added
  for_each_analytics_event([&](const AnalyticsEvent& e) {
    if (e.replaces) {
      if (auto it = replaceable.find(*e.replaces); it != replaceable.end()) {
        take_back(count, 1);
        take_back(sec, it->second);
        replaceable.erase(it);
      }
    }
    ++count;
    std::uint64_t s = seconds_saved_for_action(e.action);
    sec += s;
    if (did_nothing(e.action)) replaceable[e.id] = s;
    if (!since || e.ts < *since) since = e.ts;
  });
  Json out = Json::object();
  out["totalCount"] = count;
  out["totalSec"] = sec;
  if (since) out["memberSinceMs"] = *since;
  return out;
}

namespace {

void register_analytics_commands(CommandTable& t) {
  t.add_sync("record_analytics_event",
             {req("id", ArgType::String), req("ts", ArgType::I64), req("accountId", ArgType::String),
              req("action", ArgType::String), opt("matchedRuleId", ArgType::String), opt("category", ArgType::String),
              opt("confidence", ArgType::Number), opt("activityItemId", ArgType::String),
              opt("replaces", ArgType::String)},
             [](CommandContext& c) -> CommandResult {
               AnalyticsEvent e;
               e.id = c.args.str("id");
               e.ts = c.args.i64("ts");
               e.account_id = c.args.str("accountId");
               e.action = c.args.str("action");
               e.matched_rule_id = c.args.opt_str("matchedRuleId");
               e.category = c.args.opt_str("category");
               e.confidence = c.args.opt_number("confidence");
               e.activity_item_id = c.args.opt_str("activityItemId");
               e.replaces = c.args.opt_str("replaces");
               if (auto st = record_analytics_event(e); !st) return std::unexpected(CommandError(st.error()));
               return Json(nullptr);
             });
  t.add_sync("clear_analytics", {}, [](CommandContext&) -> CommandResult {
    if (auto st = clear_analytics(); !st) return std::unexpected(CommandError(st.error()));
    return Json(nullptr);
  });
  t.add_sync("query_analytics",
             {req("start", ArgType::I64), req("end", ArgType::I64), opt("accountIds", ArgType::StringList),
              opt("actions", ArgType::StringList)},
             [](CommandContext& c) -> CommandResult {
               return query_analytics(c.args.i64("start"), c.args.i64("end"), c.args.opt_list("accountIds"),
                                      c.args.opt_list("actions"));
             });
  t.add_sync("lifetime_analytics_summary", {}, [](CommandContext&) -> CommandResult {
    return lifetime_analytics_summary();
  });
  t.add_sync("list_account_aliases", {}, [](CommandContext& c) -> CommandResult { return read_account_aliases(c.app); });
}

const CommandRegistrar reg(register_analytics_commands);

}  // namespace
}  // namespace tovrand::analytics
