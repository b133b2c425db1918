// Readers of the signed release documents: the manifest and the updater feed.
#include "updates/updates.hpp"

namespace tovrand::updates {

Result<std::string> parse_release_manifest_version(std::string_view body) {
  auto doc = parse_json_strict(body);
  if (!doc) return fail(doc.error());
  // An array whose first element is a string is accepted too: ["1.2.3"] reads as version 1.2.3. An
  // empty array, or one that starts with another type, falls through to the type error below.
  if (doc->is_array() && doc->size() >= 1 && (*doc)[0].is_string()) return (*doc)[0].get<std::string>();
  if (!doc->is_object())
    return failf("invalid type: {}, expected struct ReleaseManifest", json_kind(*doc));
  auto it = doc->find("version");
  if (it == doc->end()) return fail("missing field `version`");
  if (!it->is_string()) return failf("invalid type: {}, expected a string", json_kind(*it));
  return it->get<std::string>();
}

// "version" is required and "platforms" may be absent, which leaves the map empty. One malformed
// entry fails the whole feed, even if it belongs to another platform.
Result<UpdaterFeed> parse_updater_feed(std::string_view body) {
  auto doc = parse_json_strict(body);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return failf("invalid type: {}, expected struct UpdaterFeed", json_kind(*doc));
  UpdaterFeed feed;
  auto v = doc->find("version");
  if (v == doc->end()) return fail("missing field `version`");
  if (!v->is_string()) return failf("invalid type: {}, expected a string", json_kind(*v));
  feed.version = v->get<std::string>();
  if (auto p = doc->find("platforms"); p != doc->end()) {
    if (!p->is_object()) return failf("invalid type: {}, expected a map", json_kind(*p));
    for (auto& [key, target] : p->items()) {
      if (!target.is_object()) return failf("invalid type: {}, expected struct UpdaterFeedTarget", json_kind(target));
      auto u = target.find("url");
      if (u == target.end()) return fail("missing field `url`");
      if (!u->is_string()) return failf("invalid type: {}, expected a string", json_kind(*u));
      UpdaterFeedTarget t{u->get<std::string>(), std::nullopt};
      // A missing signature, or one that is not a string, is no error here and stays nullopt.
      // facility_check refuses it later, and only for the platform being installed.
      if (auto s = target.find("signature"); s != target.end() && s->is_string()) t.signature = s->get<std::string>();
      feed.platforms[key] = std::move(t);
    }
  }
  return feed;
}

}  // namespace tovrand::updates
