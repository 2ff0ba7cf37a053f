// The health URL: PATH_INFO "/health" below the endpoint, answered without a token, for a
// load balancer or a monitor to ask whether a metric sent now could be stored.
//
//   GET or HEAD   200 {"status":"ok"} when a save could happen now; otherwise 503 with
//                 Retry-After and {"status":"unavailable","reason":"..."}, the reason in a
//                 few words and without paths
//   other method  405 with "Allow: GET, HEAD"
//
// A probe stores nothing, makes no file or directory, is not counted among the request
// outcomes, and costs about what a refused request costs: a few stat calls, one statvfs and
// the spool lock taken and given back at once.
#pragma once

#include <string>

#include "metric/reply.h"

namespace metric_health {

constexpr char kPathInfo[] = "/health";

// What a probe found.
struct Verdict {
  bool ok = true;
  std::string reason;  // when !ok: what stands in a save's way
  // when !ok: the reply kind whose Retry-After the answer carries (kSpoolFull or kNotStored)
  metric_reply::Kind kind = metric_reply::Kind::kNotStored;
};

// Whether a save could happen now in the working directory's spool: the token file
// readable, the spool directory present (or its parent writable, so a save can make it) and
// writable, its file system above the free-space floor, and the spool lock had within
// kLockWait. Makes nothing; never throws.
Verdict Probe();

// How long a probe waits for the spool lock.
constexpr int kLockWaitMs = 100;

// The reply to a GET (or, with `head` true, HEAD: the same without the body) of the health
// URL for `verdict`, whole.
std::string Answer(const Verdict& verdict, bool head);

}  // namespace metric_health
