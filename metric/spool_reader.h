// Reading the spool back, beside the writer (metric/spool.h, which holds the names and the
// header's format that both use): for the operator tool's check, seal and ship, the fuzzers
// and the tests, never the plug-in, which does not link it. Readers need no lock for rotated
// files, which appear whole (by rename) and never change again; the seal takes the spool
// lock for the moment of its move, as a save does.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "metric/spool.h"
#include "metric/spool_rotation.h"

namespace metric_spool {

// ---- a file's lines ----

// The metric lines of a spool file's text: all of it after the header line (all of it when
// the first line is no header line). `count`, when given, gets their number, a last line
// without its newline counted too.
std::string MetricLines(const std::string& text, size_t* count);

// ---- the directory ----

// A rotated file as a listing found it.
struct RotatedFile {
  std::string name;
  unsigned long long seconds = 0;  // the moment of its rotation, from the name
  bool regular = false;            // a regular file, not a directory, link or other thing
};

// What the spool directory holds.
struct Listing {
  std::vector<RotatedFile> rotated;  // oldest first: by the number in the name, then the name
  bool spool_file = false;           // kFile is there
  bool new_file = false;             // kNewFile is there
  bool lock_file = false;            // kLockFile is there
  bool rate_file = false;            // kRateFile is there
  std::vector<std::string> others;   // every other name, sorted
};

// Lists the directory open as `dir_fd` (which stays open). False with errno set when it
// cannot be read.
bool List(int dir_fd, Listing* listing);

// The rotated files of the working directory's spool that are regular files, oldest first;
// none when there is no spool directory or it cannot be read.
std::vector<RotatedFile> ListRotated();

// Reads all of the file `name` relative to the directory `dir_fd` (or AT_FDCWD), following
// no symbolic link in its last component and never waiting on a FIFO. False with errno set
// when it cannot be opened or read, or is no regular file (EINVAL); `*step`, when given, is
// then "open" or "read". `st`, when given, gets the file's status.
bool ReadFileAt(int dir_fd, const std::string& name, std::string* text, struct stat* st = nullptr,
                const char** step = nullptr);

// ---- the seal ----

// What a seal found and did.
struct SealReport {
  enum Result {
    kNoSpoolFile,  // no spool directory or no spool file: nothing to hand over
    kNotDue,       // the spool file stays: not due, and not forced
    kMoved,        // moved aside as rotation.moved_to
    kNotMoved,     // due, but the move failed (rotation.move_error; EEXIST: the name is taken)
  };
  Result result = kNoSpoolFile;
  uint64_t cut_bytes = 0;   // an unfinished last line cut off first (see Spool::Examine)
  bool by_max_age = false;  // moved (or meant to be) because it was older than `max_age_ms`
  RotateReport rotation;
};

// Hands the spool file over to the shippers: under the spool lock, cuts off an unfinished
// last line and moves the file aside when it is due, as the next save would, or whenever it
// exists when `force` is true. With `max_age_ms` 0 or more, also when the file holds a metric
// line and its header date is that many milliseconds old (a shipper's bound on the delay of
// a metric; a file holding only its header is left for the next save). Never makes a spool
// directory or file and never replaces a rotated file; holds the lock only for this. Throws
// drk_err::Error when the spool cannot be opened, locked or examined.
SealReport Seal(bool force, int64_t max_age_ms = -1);

// ---- the panel root ----

// Why the working directory is no panel root, naming it `shown`; empty when it is one. A
// panel root holds the spool directory or the token file; anything else is a wrong path,
// such as a typo in a cron line, which must fail loudly rather than show an empty spool.
std::string PanelRootFault(const std::string& shown);

}  // namespace metric_spool
