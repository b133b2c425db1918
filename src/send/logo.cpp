// The reply's logo, pulled in by the assembler so the bytes are exactly the file's.
// The path is found through the compiler's include folders (src/), which it hands on to
// the assembler.
#include <cstddef>
#include <string_view>

#include "send/send.hpp"

asm(".section .rodata\n"
    ".balign 16\n"
    "tovrand_auto_reply_logo:\n"
    ".incbin \"send/auto_reply_logo.png\"\n"
    "tovrand_auto_reply_logo_end:\n"
    ".byte 0\n"
    ".text\n");
extern "C" const char tovrand_auto_reply_logo[];
extern "C" const char tovrand_auto_reply_logo_end[];

namespace tovrand::send {

std::string_view auto_reply_logo_png() {
  return {tovrand_auto_reply_logo, static_cast<std::size_t>(tovrand_auto_reply_logo_end - tovrand_auto_reply_logo)};
}

}  // namespace tovrand::send
