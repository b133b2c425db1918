// update_floor.json: what the last verified release manifest said.
#include "updates/updates.hpp"
#include "util/app_log.hpp"
#include "util/files.hpp"

namespace tovrand::updates {

std::optional<std::filesystem::path> update_floor_path() {
  auto dir = app_data_dir();
  if (!dir) {
    app_logf("[tovrand:update] stage=rollback status=error err=no app data dir: {}", dir.error());
    return std::nullopt;
  }
  return *dir / "update_floor.json";
}

UpdateFloor parse_update_floor(std::string_view text) {
  // The strict reader refuses a member given twice, so such a file reads as empty.
  auto doc = parse_json_strict(text);
  if (!doc || !doc->is_object()) return {};
  UpdateFloor f;
  if (auto it = doc->find("verified_version"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return {};
    f.verified_version = it->get<std::string>();
  }
  if (auto it = doc->find("verified_timestamp"); it != doc->end() && !it->is_null()) {
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) return {};
    f.verified_timestamp = it->get<std::uint64_t>();
  }
  return f;
}

std::string serialize_update_floor(const UpdateFloor& floor) {
  std::string version = floor.verified_version ? dump_json(Json(*floor.verified_version)) : "null";
  std::string time = floor.verified_timestamp ? std::to_string(*floor.verified_timestamp) : "null";
  return fmt::format("{{\n  \"verified_version\": {},\n  \"verified_timestamp\": {}\n}}", version, time);
}

UpdateFloor read_update_floor() {
  auto path = update_floor_path();
  if (!path) return {};
  auto text = read_file_if_exists(*path);
  if (!text || !*text) return {};
  return parse_update_floor(**text);
}

void write_update_floor(const UpdateFloor& floor) {
  auto path = update_floor_path();
  if (!path) return;
  // Through a temporary file: a crash mid-write must not leave a half floor behind. The
  // check that writes it runs unattended; the old floor stays and the next check tries again.
  if (auto st = write_file_atomic(*path, serialize_update_floor(floor)); !st)
    app_logf("[tovrand:update] stage=floor status=error err={}", st.error());
}

}  // namespace tovrand::updates
