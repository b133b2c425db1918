#pragma once
// The page files built into the executable (generated from the page bundle at build time).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrand::config {

struct EmbeddedFile {
  std::string_view path;   // begins with "/"
  std::string_view bytes;  // constant data of the executable
};

const std::vector<EmbeddedFile>& embedded_file_list();
// The bytes of `path` ("/index.html"), or nullopt when the table has no such file.
std::optional<std::string_view> fetch_embedded(std::string_view path);
// The MIME type served for a path, from its extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace tovrand::config
