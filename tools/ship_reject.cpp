/*
 * Keeps a pair of append-only files for one rotated file at a time: the refused lines and their
 * reasons. The caller runs Open, saves the progress when a pair was made, then calls Add for the
 * refused lines and Sync before it saves the progress again. The lengths in FileProgress link one
 * run to the next: Reopen cuts both files back to them, so lines written after the last save do
 * not end up there twice.
 */
#include "tools/ship_reject.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "drk/file.h"

namespace spool_ship {
namespace {

constexpr int kMaxNames = 100;  // metric_200, metric_200.1, ... metric_200.99

std::string Errno(const std::string& what, const std::string& path) {
  return "cannot " + what + " " + path + ": " + std::strerror(errno);
}

// Opens `path` for appending, cut back to `size` bytes.
int Reopen(const std::string& path, uint64_t size, std::string* fault) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *fault = Errno("open", path);
    return -1;
  }
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    *fault = Errno("cut back", path);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Rejects::~Rejects() { Close(); }

void Rejects::Close() {
  if (fd_ >= 0) ::close(fd_);
  if (why_fd_ >= 0) ::close(why_fd_);
  fd_ = why_fd_ = -1;
  name_.clear();
  dirty_ = made_ = false;
}

bool Rejects::Open(FileProgress& p, const std::string& header, bool* made, std::string* fault) {
  *made = false;
  // Further calls for the same rotated file keep the descriptors. Another name closes the old
  // pair, and Close forgets unsynced writes, so Sync has to come before the switch.
  if (fd_ >= 0 && name_ == p.name) return true;
  Close();
  if (!p.rejected_to.empty()) {
    fd_ = Reopen(p.rejected_to, p.rejected_bytes, fault);
    if (fd_ >= 0) why_fd_ = Reopen(p.rejected_to + kWhySuffix, p.why_bytes, fault);
    if (why_fd_ >= 0) {
      name_ = p.name;
      return true;
    }
    const bool gone = errno == ENOENT;
    Close();
    // Removed meanwhile by an operator: the lines still to come go to a new file.
    if (!gone) return false;
    p.rejected_to.clear();
  }
  if (::mkdir(kRejectedDir, 0750) != 0 && errno != EEXIST) {
    *fault = Errno("make", kRejectedDir);
    return false;
  }
  struct stat st;
  if (::lstat(kRejectedDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    *fault = std::string(kRejectedDir) + " is no directory";
    return false;
  }
  // Never over an earlier rejected file of the same name, nor its reasons.
  for (int n = 0; n < kMaxNames; ++n) {
    const std::string path =
        drk_file::ConcatPath(kRejectedDir, n == 0 ? p.name : p.name + "." + std::to_string(n));
    const std::string why = path + kWhySuffix;
    // A leftover reasons file alone makes the name count as taken. For the lines file, O_EXCL
    // checks and creates in one step, so an existing file is passed over and not opened.
    if (::lstat(why.c_str(), &st) == 0) continue;
    fd_ =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd_ < 0 && errno == EEXIST) continue;
    if (fd_ < 0) {
      *fault = Errno("make", path);
      return false;
    }
    why_fd_ =
        ::open(why.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (why_fd_ < 0 || !drk_file::WriteAll(fd_, header)) {
      *fault = Errno(why_fd_ < 0 ? "make" : "write", why_fd_ < 0 ? why : path);
      Close();
      ::unlink(path.c_str());
      ::unlink(why.c_str());
      return false;
    }
    p.rejected_to = path;
    // The header counts toward the length, so cutting back to it on a resume keeps the header
    // line.
    p.rejected_bytes = header.size();
    p.why_bytes = 0;
    name_ = p.name;
    dirty_ = made_ = true;
    *made = true;
    return true;
  }
  *fault = "no free name for " + p.name + " in " + kRejectedDir;
  return false;
}

bool Rejects::Add(FileProgress& p, const std::string& line, const std::string& why,
                  std::string* fault) {
  std::string text = line;
  // The last line of a rotated file may lack its newline; adding one keeps the next refused line
  // apart from it.
  if (text.empty() || text.back() != '\n') text += '\n';
  const std::string reason = why + "\n";
  if (!drk_file::WriteAll(fd_, text)) {
    *fault = Errno("write", p.rejected_to);
    return false;
  }
  if (!drk_file::WriteAll(why_fd_, reason)) {
    *fault = Errno("write", p.rejected_to + kWhySuffix);
    return false;
  }
  // The lengths grow only after both writes succeed. If the reason fails to write, the line
  // already in the first file lies past rejected_bytes and is cut off when the pair is reopened
  // from this progress.
  p.rejected_bytes += text.size();
  p.why_bytes += reason.size();
  dirty_ = true;
  return true;
}

bool Rejects::Sync(std::string* fault) {
  if (!dirty_) return true;
  if (::fsync(fd_) != 0) {
    *fault = "cannot fsync a file in " + std::string(kRejectedDir) + ": " + std::strerror(errno);
    return false;
  }
  if (::fsync(why_fd_) != 0) {
    *fault = "cannot fsync a file in " + std::string(kRejectedDir) + ": " + std::strerror(errno);
    return false;
  }
  if (made_) {
    // The new files' names last once the directory is on the disk.
    const int dir_fd = ::open(kRejectedDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = dir_fd >= 0 && ::fsync(dir_fd) == 0;
    if (dir_fd >= 0) ::close(dir_fd);
    if (!synced) {
      *fault = Errno("fsync", kRejectedDir);
      return false;
    }
    made_ = false;
  }
  // Cleared last, so after a failed step the next Sync runs the fsync calls again instead of
  // returning early.
  dirty_ = false;
  return true;
}

}  // namespace spool_ship
