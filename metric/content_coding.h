// The content codings of a request's body, as its Content-Encoding header names them:
// gzip (and x-gzip), deflate (the zlib format, or a raw deflate stream), zstd and identity.
#pragma once

#include <cstddef>
#include <string>

namespace metric_coding {

// Decodes `body` by the codings that `content_encoding` lists, the last one first (they were
// applied in the order listed). Names match in any case, with blanks around them ignored;
// "identity" and empty list elements change nothing. An empty body stays empty. Every
// stage's output is limited to `limit` bytes: decoding stops at the first byte past it.
//
// Throws drk_err::Error with a message for the client, naming the coding, for a coding that
// is not supported, a list of more than 4 codings, a stream that is not valid in its coding
// (corrupt, cut short, or
// followed by other bytes), and a result larger than `limit`. The decoder's own words go to
// the log ("qevcgi", level 4), never to the client.
std::string Decode(const std::string& content_encoding, std::string body, size_t limit);

}  // namespace metric_coding
