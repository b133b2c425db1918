#pragma once
// The Linux updater facility: given the verified feed it picks this platform's installer,
// downloads it with progress, checks its signature and puts it in place of the executable.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "updates/updates.hpp"

namespace tovrand::updates {

struct FacilityUpdate {
  std::string version;
  std::string download_url;
  std::string signature;
};

struct Facility {
  std::string pubkey;
  std::string endpoint;
};

using ChunkProgress = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

// Refuses an endpoint that is not https.
Result<Facility> build_facility(const std::string& pubkey, const std::string& endpoint);
// This platform's entry when the feed's release is newer than the running one.
Result<std::optional<FacilityUpdate>> facility_check(const UpdaterFeed& feed);
// Blocking: download, verify, replace the executable (nothing is replaced on any failure).
Status facility_download_and_install(const Facility& f, const FacilityUpdate& update, const ChunkProgress& progress);

}  // namespace tovrand::updates
