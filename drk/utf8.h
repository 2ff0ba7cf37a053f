// UTF-8 decoding shared by the string and XML services (internal to the framework layer).
#pragma once

#include <cstddef>

namespace drk_utf8 {

// Decodes the UTF-8 sequence at `s` (`n` bytes left, n > 0) into `*out`; answers its length,
// or 0 when the bytes there are no valid shortest-form sequence of a Unicode scalar value.
size_t Decode(const unsigned char* s, size_t n, char32_t* out);

}  // namespace drk_utf8
