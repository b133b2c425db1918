#pragma once
// The retry bounds of the providers' fakes: four tries, milliseconds of back-off, a
// Retry-After of up to 5 s waited out, 10 s in all. A test never waits out seconds of
// back-off unless it asks for them.
namespace tovrand::test {
void use_quick_retry_bounds();
}  // namespace tovrand::test
