#pragma once
// Whether the processor has the byte shuffle (SSSE3) that the table-lookup searches of the
// parser use. Every such search has a plain SSE2 form too; tests turn the shuffle off to
// reach it on machines that have one.
namespace tovrand::simd {

bool byte_shuffle();
void allow_byte_shuffle(bool allow);

}  // namespace tovrand::simd
