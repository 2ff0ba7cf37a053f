// A reader of the plug-in's counters file for the tool alone, until the plug-in's own
// metric/counters.cpp (which also counts) is linked in its place. Same calls, same layout.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "metric/counters.h"

namespace metric_counters {

const char* OutcomeName(Outcome outcome) {
  // Indexed by the numeric value of Outcome, so the order here must follow the enum.
  static const char* const kNames[kOutcomes] = {"stored",  "empty",  "refused",
                                                "invalid", "failed", "full"};
  // A negative value would become a huge size_t, so the one upper bound catches it too.
  const size_t i = static_cast<size_t>(outcome);
  return i < kOutcomes ? kNames[i] : "unknown";
}

// Fills `snapshot` only after every check has passed; on false it is left untouched and `why`
// holds the reason.
bool Read(const std::string& path, Snapshot* snapshot, std::string* why) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test then turns away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = errno == ENOENT ? "missing" : std::strerror(errno);
    return false;
  }
  struct stat st;
  Layout layout;
  // Turns true only in the last branch; no branch returns early, so the close below runs for each
  // of them.
  bool ok = false;
  if (::fstat(fd, &st) != 0) {
    *why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kFileSize)) {
    *why = "not a counters file: not a regular file of " + std::to_string(kFileSize) + " bytes";
  } else if (::pread(fd, &layout, sizeof layout, 0) != static_cast<ssize_t>(sizeof layout)) {
    *why = "cannot read";
  } else if (std::memcmp(layout.magic, kMagic, sizeof kMagic) != 0) {
    *why = "not a counters file: no magic";
  } else {
    for (size_t i = 0; i < kOutcomes; ++i) snapshot->requests[i] = layout.requests[i];
    snapshot->metrics_stored = layout.metrics_stored;
    snapshot->stored_bytes = layout.stored_bytes;
    ok = true;
  }
  ::close(fd);
  return ok;
}

}  // namespace metric_counters
