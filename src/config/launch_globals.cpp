/*
 * Collects the launch values for the page into one JSON object, with slashes trimmed from the ends
 * of the addresses.
 */
#include "config/launch_globals.hpp"

namespace tovrand {

namespace {
// Removes all trailing slashes, so "x//" gives "x", and text of slashes only gives an empty
// string.
std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

Json page_launch_globals(const Settings& s) {
  Json j = Json::object();
  j["anthropicApiBase"] = without_trailing_slash(s.anthropic_api_base);
  j["openaiApiBase"] = without_trailing_slash(s.openai_api_base);
  j["ollamaBase"] = without_trailing_slash(s.ollama_base);
  j["dohResolverBase"] = without_trailing_slash(s.doh_resolver_base);
  j["websiteBase"] = without_trailing_slash(s.website_base);
  // Product analytics: an empty key keeps it off whatever the user chose.
  j["analyticsProjectKey"] = s.analytics_project_key;
  j["analyticsIngestBase"] = without_trailing_slash(s.analytics_ingest_base);
  return j;
}

}  // namespace tovrand
