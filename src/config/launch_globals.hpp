#pragma once
// The values the page reads at launch, before it can call any command: the model
// providers' base addresses, the DNS-over-HTTPS resolver of the domain block list, the
// product site and the product analytics project and host (the same settings the content
// security policy is built from).
#include "config/settings.hpp"
#include "util/json.hpp"

namespace tovrand {

// {"anthropicApiBase", "openaiApiBase", "ollamaBase", "dohResolverBase", "websiteBase",
// "analyticsProjectKey", "analyticsIngestBase"}; the shell hands it to the page as
// window.__TOVRAND_LAUNCH__ in the launch user script.
Json page_launch_globals(const Settings& s);

}  // namespace tovrand
