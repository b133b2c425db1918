#pragma once
// Queries over the local analytics log: time saved per bucket, action and account.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace tovrand::analytics {

// The fixed seconds credited to an action (exact comparison; 0 for anything else).
std::uint32_t seconds_saved_for_action(std::string_view action);
// "hour" up to two days of range, "day" up to ninety days, "week" beyond.
std::string_view bucket_for_range(std::int64_t start, std::int64_t end);

// The result of `query_analytics`: totals, series, perAction, perAccount and earliestTs.
Json query_analytics(std::int64_t start, std::int64_t end, const std::optional<std::vector<std::string>>& account_ids,
                     const std::optional<std::vector<std::string>>& actions);
// {totalCount, totalSec, memberSinceMs?} over the whole log.
Json lifetime_analytics_summary();

}  // namespace tovrand::analytics
