// A request body that reaches the CGI without a declared length.
//
// Apache hands a CGI a chunked request body decoded, but without its length: it sets no
// CONTENT_LENGTH, passes the request's Transfer-Encoding header on as HTTP_TRANSFER_ENCODING
// and ends standard input after the body. The plug-in reads just the declared length, so it
// would see no body at all. lighttpd and nginx take the whole body before they start the CGI
// and always declare its length.
#pragma once

#include <string>

// When CONTENT_LENGTH is unset or empty and HTTP_TRANSFER_ENCODING is set, reads standard
// input to its end, keeps its first `keep` bytes and discards the rest (at most `drain` bytes
// in all, within `seconds`), then makes standard input a memory file holding the bytes kept
// and sets CONTENT_LENGTH to their count. A body longer than `keep` thus arrives declared as
// `keep` bytes: pass the plug-in's limit plus one, and it refuses such a body by its length.
// Answers true when it did that or had nothing to do; false, with the cause in `error`, when
// the body could not be read whole (a read error, the time bound, more than `drain` bytes)
// or not handed on: then the request must not reach the plug-in, which would take a part of
// a body for the whole.
bool DeclareBody(long long keep, long long drain, unsigned seconds, std::string* error);
