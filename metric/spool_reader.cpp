#include "metric/spool_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "drk/cgi.h"
#include "drk/file.h"

namespace metric_spool {
namespace {

constexpr char kProduct[] = "qevdrk";

// Whether the spool file of `size` bytes in the directory `dir_fd` holds more than its header
// line. Only the header line is read.
bool HoldsMetricLine(int dir_fd, uint64_t size) {
  const int fd = ::openat(dir_fd, kFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  char head[512];
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  if (n <= 0) return false;
  const HeaderLine header = SplitHeader(std::string(head, static_cast<size_t>(n)));
  // A header line longer than what was read holds nothing the plug-in writes: count it as
  // holding metrics, so that it is handed over.
  if (!header.complete) return true;
  return size > header.end;
}

}  // namespace

std::string MetricLines(const std::string& text, size_t* count) {
  std::string lines = text.substr(SplitHeader(text).end);
  if (count) {
    *count = static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
    if (!lines.empty() && lines.back() != '\n') ++*count;
  }
  return lines;
}

bool List(int dir_fd, Listing* listing) {
  *listing = Listing();
  // The directory stream takes its own descriptor, so that the caller's stays open.
  const int fd = ::dup(dir_fd);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    errno = err;
    return false;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    RotatedFile file;
    if (name == "." || name == "..") continue;
    if (name == kFile) {
      listing->spool_file = true;
    } else if (name == kNewFile) {
      listing->new_file = true;
    } else if (name == kLockFile) {
      listing->lock_file = true;
    } else if (name == kRateFile) {
      listing->rate_file = true;
    } else if (ParseRotatedName(name, &file.seconds)) {
      struct stat st;
      file.regular =
          ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
      file.name = name;
      listing->rotated.push_back(std::move(file));
    } else {
      listing->others.push_back(name);
    }
  }
  ::closedir(d);
  std::sort(listing->rotated.begin(), listing->rotated.end(),
            [](const RotatedFile& a, const RotatedFile& b) {
              return std::tie(a.seconds, a.name) < std::tie(b.seconds, b.name);
            });
  std::sort(listing->others.begin(), listing->others.end());
  return true;
}

std::vector<RotatedFile> ListRotated() {
  const int fd = ::open(kDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  Listing listing;
  const bool listed = List(fd, &listing);
  ::close(fd);
  std::vector<RotatedFile> files;
  if (!listed) return files;
  // Only regular files are taken; check reports anything else.
  for (RotatedFile& file : listing.rotated) {
    if (file.regular) files.push_back(std::move(file));
  }
  return files;
}

bool ReadFileAt(int dir_fd, const std::string& name, std::string* text, struct stat* st,
                const char** step) {
  drk_file::ReadResult read = drk_file::ReadAllAt(dir_fd, name);
  if (st) *st = read.st;
  text->swap(read.text);
  if (read.step == drk_file::ReadResult::kDone) return true;
  if (step) *step = read.step == drk_file::ReadResult::kOpen ? "open" : "read";
  errno = read.err;
  return false;
}

SealReport Seal(bool force, int64_t max_age_ms) {
  SealReport report;
  Spool spool;
  // No spool directory is made for it; without one there is nothing to hand over.
  if (!spool.Open(false)) return report;
  spool.Lock();
  // First what the next save would do; then, for a file the save would leave, the shipper's
  // bound on a metric's delay.
  bool due = false;
  FileState state = spool.ExamineAndRotate(&report.rotation, force, &due);
  report.cut_bytes = state.cut_bytes;
  if (!due && !state.exists) return report;
  if (!due && max_age_ms >= 0 && state.has_header &&
      drk_date::DateTime().Milliseconds() - state.header_date.Milliseconds() >= max_age_ms &&
      HoldsMetricLine(spool.dir_fd(), state.size)) {
    report.by_max_age = true;
    due = Rotate(spool, state, &report.rotation, true);
  }
  if (!due) {
    report.result = SealReport::kNotDue;
  } else {
    report.result = report.rotation.moved_to.empty() ? SealReport::kNotMoved : SealReport::kMoved;
  }
  // The lock goes with `spool`.
  return report;
}

std::string PanelRootFault(const std::string& shown) {
  const std::string tokens = qev_cgi::Cgi::TokenFile(kProduct);
  struct stat st;
  if (::lstat(kDir, &st) == 0 || ::lstat(tokens.c_str(), &st) == 0) return "";
  return "'" + shown + "' is no panel root: it has neither " + kDir + " nor " + tokens;
}

}  // namespace metric_spool
