// UTF-8 decoding and repair, shared by the string and XML services and by the plug-in's
// request handler.
#pragma once

#include <cstddef>
#include <string>

namespace drk_utf8 {

// Decodes the UTF-8 sequence at `s` (`n` bytes left, n > 0) into `*out`; answers its length,
// or 0 when the bytes there are no valid shortest-form sequence of a Unicode scalar value.
size_t Decode(const unsigned char* s, size_t n, char32_t* out);

// Replaces each ill-formed sequence in `text` with U+FFFD (EF BF BD) and answers how many it
// replaced; valid text is left as it is. One replacement stands for one maximal subpart, as
// Unicode (chapter 3, "U+FFFD Substitution of Maximal Subparts") and the WHATWG decoder do it:
// the longest start of a well-formed sequence, or else one byte. So a byte that cannot
// continue a sequence is never swallowed by it: "\xC3" "A" becomes U+FFFD followed by "A".
size_t Repair(std::string& text);

}  // namespace drk_utf8
