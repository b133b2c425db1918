#pragma once
// Where the benchmarks find the shared corpus of e-mail messages, the same way for every
// one of them: the folder given (an argument or $TOVRAND_CORPUS_DIR), else "shared/corpus/eml"
// beside the checkout, else /work/shared/corpus/eml. A folder counts only when it holds .eml
// files. When none is found the benchmark says so and stops: a figure measured on other
// messages than the ones its line names means nothing.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tovrand::bench {

inline bool holds_eml(const std::filesystem::path& dir) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".eml") return true;
  return false;
}

// `given`: a folder named on the command line, if any. Exits (status 1) when no candidate
// holds messages, naming every folder it looked in.
inline std::filesystem::path corpus_dir_or_exit(const std::optional<std::filesystem::path>& given = std::nullopt) {
  std::vector<std::filesystem::path> tried;
  if (given) tried.push_back(*given);
  else if (const char* env = std::getenv("TOVRAND_CORPUS_DIR"); env && *env) tried.emplace_back(env);
  else {
    tried.push_back(std::filesystem::path(TOVRAND_SOURCE_DIR) / ".." / "shared" / "corpus" / "eml");
    tried.emplace_back("/work/shared/corpus/eml");
  }
  for (const auto& dir : tried)
    if (holds_eml(dir)) return std::filesystem::weakly_canonical(dir);
  std::fprintf(stderr, "no corpus: no .eml files in");
  for (const auto& dir : tried) std::fprintf(stderr, " %s", dir.c_str());
  std::fprintf(stderr, " (name the folder in TOVRAND_CORPUS_DIR)\n");
  std::exit(1);
}

// The messages of the corpus's "legacy" and "rfc" folders, sorted by their text.
inline std::vector<std::string> corpus_messages(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto* sub : {"legacy", "rfc"})
    for (const auto& e : std::filesystem::directory_iterator(dir / sub, ec)) {
      if (e.path().extension() != ".eml") continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out.push_back(ss.str());
    }
  std::sort(out.begin(), out.end());
  if (out.empty()) {
    std::fprintf(stderr, "no corpus: no .eml files in %s/legacy or %s/rfc\n", dir.c_str(), dir.c_str());
    std::exit(1);
  }
  return out;
}

}  // namespace tovrand::bench
