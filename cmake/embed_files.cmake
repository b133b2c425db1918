# Writes a C++ source holding every file of the built page (DIST) as constant data.
# The bytes are pulled in with .incbin, so large bundles cost no compile time.
file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
list(FILTER files EXCLUDE REGEX "^\\.stamp$")
if(NOT DEV_ASSETS)
  list(FILTER files EXCLUDE REGEX "^dev-update-manifest\\.json$")
endif()
list(SORT files)
set(asm "")
set(table "")
set(i 0)
foreach(f ${files})
  set(sym "tovrand_embedded_${i}")
  string(APPEND asm "  \".section .rodata\\n.balign 16\\n${sym}:\\n.incbin \\\"${DIST}/${f}\\\"\\n${sym}_end:\\n.byte 0\\n\"\n")
  string(APPEND table "  {\"/${f}\", {${sym}, static_cast<std::size_t>(${sym}_end - ${sym})}},\n")
  string(APPEND decls "extern \"C\" const char ${sym}[];\nextern \"C\" const char ${sym}_end[];\n")
  math(EXPR i "${i} + 1")
endforeach()
set(content "// Generated from the built page; do not edit.
#include \"config/embedded_files.hpp\"
#include <cstddef>
asm(
${asm}  \".text\\n\");
${decls}
namespace tovrand::config {
const std::vector<EmbeddedFile>& embedded_file_list() {
  static const std::vector<EmbeddedFile> files = {
${table}  };
  return files;
}
}  // namespace tovrand::config
")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUT} "${content}")
endif()
# The bytes may change while the list stays the same: touch so the object is rebuilt.
file(TOUCH_NOCREATE ${OUT})
