// The request body's limits, the same in both runners (qevdrk-cgi and qevdrk-fcgi).
#ifndef QEVDRK_RUNNER_BODY_LIMITS_H_
#define QEVDRK_RUNNER_BODY_LIMITS_H_

#include <cstddef>

namespace qevdrk_host {

// The plug-in's own limit: it refuses a longer declared body unread.
constexpr size_t kPluginBodyLimit = 4 * 1024 * 1024;

// What a runner keeps of a body it reads for the plug-in (the fast mode's every body, the CGI
// runner's undeclared ones): one byte above the plug-in's limit, so that the plug-in itself
// judges a body that is just too large, by its length.
constexpr size_t kBodyKept = kPluginBodyLimit + 1;

// Bodies up to this size are read (or drained) whole, what is not kept dropped, so that the
// web server never sees its upload fail for a body the plug-in refused; the configurations in
// deploy/ refuse larger bodies themselves.
constexpr size_t kBodyDrained = 8 * 1024 * 1024;

}  // namespace qevdrk_host

#endif  // QEVDRK_RUNNER_BODY_LIMITS_H_
