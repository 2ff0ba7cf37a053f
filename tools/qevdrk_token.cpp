// qevdrk-token: manages the bearer tokens in the panel root's token file (format: drk/cgi.h).
//   qevdrk-token [--root DIR] [--user NAME] add LEVEL [LABEL]
//   qevdrk-token [--root DIR] list
//   qevdrk-token [--root DIR] revoke LABEL
// `add` prints the new token once on standard output and stores only its digest, and only
// once the token was written out. The file is rewritten as a whole: a temporary file beside
// it with the old file's owner, group and mode, synced and renamed into place (the rename
// synced too), so the plug-in reads either the old or the new file, never a part. A new file
// is mode 0600 and belongs to the plug-in's user (see NewOwner). Every line that the command
// does not add or remove stays byte for byte as it was. A symbolic link in place of etc/ or
// of the file is refused, never followed. Exit status: 0 done, 1 the command failed (file,
// unknown or duplicate label, the token could not be shown, the file would grow past what the
// plug-in reads), 2 bad usage or input.
#include <fcntl.h>
#include <nettle/base64.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "drk/cgi.h"
#include "drk/str.h"
#include "metric/spool.h"

namespace {

constexpr char kProduct[] = "qevdrk";
constexpr size_t kTokenBytes = 32;
constexpr size_t kDigestPrefix = 12;

// A failure that ends the command, with its exit status.
struct Failure {
  int status;
  std::string message;
};

[[noreturn]] void Fail(int status, const std::string& message) { throw Failure{status, message}; }

const char kUsage[] =
    "usage: qevdrk-token [--root DIR] [--user NAME] add LEVEL [LABEL]\n"
    "       qevdrk-token [--root DIR] list\n"
    "       qevdrk-token [--root DIR] revoke LABEL\n"
    "\n"
    "Manages the bearer tokens in DIR/etc/qevdrk_tokens (DIR: the panel root, default the\n"
    "current directory).\n"
    "  add LEVEL [LABEL]  makes a new random token, prints it once and stores its digest with\n"
    "                     LEVEL (an integer; storing metrics needs 2 or more) and LABEL (no\n"
    "                     white space; default: the start of the digest). Labels are unique.\n"
    "  list               shows label, level and the start of the digest of every token.\n"
    "  revoke LABEL       removes the token with LABEL.\n"
    "\n"
    "The file keeps its owner, group and mode. A file that add creates is mode 0600 and\n"
    "belongs to NAME (--user), else, run as root, to the user owning DIR/var/qevdrk_metric\n"
    "or else DIR/etc (the plug-in's user; never root: then add refuses), else to the caller.\n";

// One line of the token file, kept as it was read, with what it says when it is a token line
// (read by the plug-in's own reader, so that the tool and the plug-in never disagree).
struct Line {
  std::string text;  // without the line end
  bool token = false;
  bool malformed = false;  // neither a token line, blank nor a comment
  std::string digest;
  int64_t level = 0;
  std::string label;
};

// Reads LEVEL as the plug-in does: a decimal integer that fits in 32 bits.
bool ParseLevel(const std::string& text, int64_t* level) {
  try {
    *level = str::Int64(text);
  } catch (const std::exception&) {
    return false;
  }
  return *level >= INT32_MIN && *level <= INT32_MAX;
}

// A label is one word of visible characters: it is the third field of a line.
void CheckLabel(const std::string& label) {
  if (label.empty()) Fail(2, "the label is empty");
  for (unsigned char c : label) {
    if (c <= 0x20 || c == 0x7f) {
      Fail(2, "the label '" + label + "' holds white space or a control character");
    }
  }
}

std::string Errno(const std::string& what, const std::string& path) {
  return what + " '" + path + "': " + std::strerror(errno);
}

// Who a token file that the tool creates belongs to: the plug-in's user, who alone may read it
// (mode 0600, the user's own group). `--user NAME` names that user. Without it, run as root,
// the owner of the spool directory var/qevdrk_metric, which the plug-in's user must own to
// store metrics, or else the owner of etc/, when that is not root; with neither the tool
// refuses to create the file rather than leave one that only root can read. Run as another
// user, the file belongs to that user.
struct NewOwner {
  bool given = false;  // false: the file belongs to whoever runs the tool
  uid_t uid = 0;
  gid_t gid = 0;
};

class TokenFile {
 public:
  TokenFile(const std::string& root, bool create_dir, const std::string& user)
      : root_(root), user_(user) {
    const std::string relative = qev_cgi::Cgi::TokenFile(kProduct);
    const size_t slash = relative.rfind('/');
    dir_ = root + "/" + relative.substr(0, slash);
    path_ = root + "/" + relative;
    name_ = relative.substr(slash + 1);
    if (create_dir && ::mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) {
      Fail(1, Errno("cannot make", dir_));
    }
    // One command at a time changes the file: the lock is on its directory, which stays. The
    // directory is not followed when it is a symbolic link, nor is the file below: every later
    // step works from this descriptor, so a link put in place meanwhile changes nothing.
    dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd_ < 0 && IsSymlink(AT_FDCWD, dir_)) Fail(1, SymlinkMessage(dir_));
    if (dir_fd_ < 0) Fail(1, Errno("cannot open", dir_));
    if (::flock(dir_fd_, LOCK_EX) != 0) Fail(1, Errno("cannot lock", dir_));
    Read();
    // Decided before anything is shown or written: a new file needs an owner, and a file that
    // is rewritten must be able to keep its own.
    if (create_dir && !exists_) new_owner_ = OwnerOfNewFile();
    if (create_dir && exists_ && !CanKeepOwner()) Fail(1, KeepOwnerMessage(EPERM));
  }
  ~TokenFile() { ::close(dir_fd_); }
  TokenFile(const TokenFile&) = delete;
  TokenFile& operator=(const TokenFile&) = delete;

  const std::string& path() const { return path_; }
  std::vector<Line>& lines() { return lines_; }

  // The file's text as Save writes it: every line ended by a newline.
  std::string Text() const {
    std::string text;
    for (const Line& line : lines_) text += line.text + "\n";
    return text;
  }

  // Replaces the file with Text(): a new file beside it, with the old file's owner, group and
  // mode (or those of a new file, see NewOwner), synced, renamed into place and the rename
  // synced. On failure the old file stays as it was and no temporary file is left.
  void Save() {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    if (exists_) {
      uid = old_.st_uid;
      gid = old_.st_gid;
      mode = old_.st_mode & 07777;
    } else {
      uid = new_owner_.given ? new_owner_.uid : ::geteuid();
      gid = new_owner_.given ? new_owner_.gid : static_cast<gid_t>(-1);
      mode = 0600;
    }
    std::string temp;
    const int fd = CreateTemp(&temp);
    const std::string failed = WriteTemp(fd, Text(), uid, gid, mode);
    if (!failed.empty()) {
      ::unlinkat(dir_fd_, temp.c_str(), 0);
      Fail(1, failed);
    }
    if (::renameat(dir_fd_, temp.c_str(), dir_fd_, name_.c_str()) != 0) {
      const std::string message = Errno("cannot replace", path_);
      ::unlinkat(dir_fd_, temp.c_str(), 0);
      Fail(1, message);
    }
    replaced_ = true;
    // The rename itself reaches the disk.
    if (::fsync(dir_fd_) != 0) {
      Fail(1, Errno("cannot sync", dir_) + "; the new file is in place, but a crash may lose it");
    }
  }

  // Whether Save renamed the new file into place (even when it failed afterwards).
  bool replaced() const { return replaced_; }

 private:
  static bool IsSymlink(int at, const std::string& path) {
    struct stat st;
    return ::fstatat(at, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  }

  // Writing through a link would replace whatever file it points to, and a copy in place of
  // the link would keep tokens that were revoked in its target: the tool does neither.
  std::string SymlinkMessage(const std::string& path) const {
    return "'" + path +
           "' is a symbolic link; qevdrk-token does not follow it: give --root the panel root "
           "that holds the file itself, or put the file in place of the link";
  }

  void Read() {
    // Non-blocking, so that a FIFO in its place is refused rather than waited on.
    const int fd =
        ::openat(dir_fd_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return;
      if (IsSymlink(dir_fd_, name_)) Fail(1, SymlinkMessage(path_));
      Fail(1, Errno("cannot read", path_));
    }
    if (::fstat(fd, &old_) != 0) {
      ::close(fd);
      Fail(1, Errno("cannot examine", path_));
    }
    if (!S_ISREG(old_.st_mode)) {
      ::close(fd);
      Fail(1, "'" + path_ + "' is not a regular file");
    }
    exists_ = true;
    std::string text;
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        Fail(1, Errno("cannot read", path_));
      }
      if (n == 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      Line line;
      line.text = text.substr(at, end - at);
      lines_.push_back(line);
      at = end + 1;
    }
    std::vector<size_t> malformed;
    for (const qev_cgi::TokenLine& token : qev_cgi::ParseTokenFile(text, &malformed)) {
      Line& line = lines_[token.line_no - 1];
      line.token = true;
      line.digest = qev_cgi::DigestHex(token.digest);
      line.level = token.level;
      line.label = token.label;
    }
    for (size_t line_no : malformed) lines_[line_no - 1].malformed = true;
  }

  // Whether this process may give a new file the old file's owner and group.
  bool CanKeepOwner() const {
    if (::geteuid() == 0) return true;
    if (old_.st_uid != ::geteuid()) return false;
    if (old_.st_gid == ::getegid()) return true;
    const int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0 && ::getgroups(n, groups.data()) != n) return false;
    for (gid_t gid : groups) {
      if (gid == old_.st_gid) return true;
    }
    return false;
  }

  std::string KeepOwnerMessage(int err) const {
    return "cannot give the new file in '" + dir_ + "' the owner " + std::to_string(old_.st_uid) +
           ":" + std::to_string(old_.st_gid) + " of '" + path_ +
           "' (run as root or as that user): " + std::strerror(err);
  }

  NewOwner OwnerOfNewFile() const {
    NewOwner owner;
    if (!user_.empty()) {
      errno = 0;
      const struct passwd* pw = ::getpwnam(user_.c_str());
      if (!pw) Fail(1, "no user '" + user_ + "' (--user)");
      owner.given = true;
      owner.uid = pw->pw_uid;
      owner.gid = pw->pw_gid;
      return owner;
    }
    if (::geteuid() != 0) return owner;
    // As root: the user who owns the spool directory, else the user who owns etc/.
    const std::string spool = root_ + "/" + metric_spool::kDir;
    struct stat st;
    if (!(::lstat(spool.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid != 0) &&
        !(::fstat(dir_fd_, &st) == 0 && st.st_uid != 0)) {
      Fail(1, "cannot tell the plug-in's user, who alone may read a new '" + path_ +
                  "': neither '" + spool + "' nor '" + dir_ +
                  "' belongs to a user other than root; name the user with --user");
    }
    owner.given = true;
    owner.uid = st.st_uid;
    const struct passwd* pw = ::getpwuid(st.st_uid);
    owner.gid = pw ? pw->pw_gid : st.st_gid;
    return owner;
  }

  // A new empty file beside the token file, mode 0600, named `*temp` (relative to dir_fd_).
  int CreateTemp(std::string* temp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      uint8_t random[6];
      if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        Fail(1, std::string("cannot get random bytes: ") + std::strerror(errno));
      }
      *temp = "." + name_ + ".";
      for (uint8_t byte : random) {
        static const char kHex[] = "0123456789abcdef";
        *temp += kHex[byte >> 4];
        *temp += kHex[byte & 15];
      }
      const int fd = ::openat(dir_fd_, temp->c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) return fd;
      if (errno != EEXIST) break;
    }
    Fail(1, Errno("cannot create a file in", dir_));
  }

  // Gives the temporary file `fd` its owner (uid, and gid unless -1) and mode, fills it, syncs
  // and closes it; answers what failed, or nothing.
  std::string WriteTemp(int fd, const std::string& text, uid_t uid, gid_t gid, mode_t mode) {
    std::string failed;
    struct stat st;
    if (::fstat(fd, &st) != 0) failed = Errno("cannot examine a file in", dir_);
    if (failed.empty() &&
        (st.st_uid != uid || (gid != static_cast<gid_t>(-1) && st.st_gid != gid)) &&
        ::fchown(fd, uid, gid) != 0) {
      failed = "cannot give the new file in '" + dir_ + "' the owner " + std::to_string(uid) +
               (gid != static_cast<gid_t>(-1) ? ":" + std::to_string(gid) : "") +
               " of the token file (run as root or as that user): " + std::strerror(errno);
    }
    if (failed.empty() && ::fchmod(fd, mode) != 0) {
      failed = Errno("cannot set the mode of a file in", dir_);
    }
    for (size_t at = 0; failed.empty() && at < text.size();) {
      const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) failed = Errno("cannot write a file in", dir_);
      if (n > 0) at += static_cast<size_t>(n);
    }
    if (failed.empty() && ::fsync(fd) != 0) failed = Errno("cannot sync a file in", dir_);
    if (::close(fd) != 0 && failed.empty()) failed = Errno("cannot write a file in", dir_);
    return failed;
  }

  std::string root_, user_, dir_, path_, name_;
  int dir_fd_ = -1;
  bool exists_ = false;
  bool replaced_ = false;
  struct stat old_ = {};
  NewOwner new_owner_;
  std::vector<Line> lines_;
};

// Writes the new token to standard output and makes sure it got there: flushed, and synced
// when standard output is a file. A token that cannot be shown must not be stored.
void ShowToken(const std::string& token) {
  const std::string line = token + "\n";
  bool shown = std::fputs(line.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
  struct stat st;
  if (shown && ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) &&
      ::fsync(STDOUT_FILENO) != 0 && errno != EINVAL) {
    shown = false;
  }
  if (!shown) {
    Fail(1, std::string("cannot write the token to standard output: ") + std::strerror(errno) +
                "; nothing was stored");
  }
}

std::string NewToken() {
  uint8_t random[kTokenBytes];
  for (size_t got = 0; got < sizeof random;) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(1, std::string("cannot get random bytes: ") + std::strerror(errno));
    got += static_cast<size_t>(n);
  }
  char text[BASE64_ENCODE_LENGTH(kTokenBytes) + BASE64_ENCODE_FINAL_LENGTH];
  struct base64_encode_ctx ctx;
  base64url_encode_init(&ctx);
  size_t n = base64_encode_update(&ctx, text, sizeof random, random);
  n += base64_encode_final(&ctx, text + n);
  std::string token(text, n);
  while (!token.empty() && token.back() == '=') token.pop_back();
  return token;
}

// What the command line chose besides the command.
struct Options {
  std::string root = ".";
  std::string user;  // --user: the owner of a token file that the tool creates
};

int Add(const Options& options, const std::string& level_text, const std::string* label_arg) {
  int64_t level;
  if (!ParseLevel(level_text, &level)) {
    Fail(2, "the level '" + level_text + "' is not an integer (32 bits, decimal)");
  }
  if (label_arg) CheckLabel(*label_arg);
  TokenFile file(options.root, true, options.user);
  const std::string token = NewToken();
  const std::string digest = qev_cgi::Cgi::TokenDigest(token);
  const std::string label = label_arg ? *label_arg : digest.substr(0, kDigestPrefix);
  for (const Line& line : file.lines()) {
    if (line.token && line.label == label) {
      Fail(1, "a token labelled '" + label + "' exists already; revoke it first");
    }
  }
  Line line;
  line.text = digest + " " + std::to_string(level) + " " + label;
  file.lines().push_back(line);
  // The plug-in refuses a larger file as a whole, and with it every token.
  const size_t size = file.Text().size();
  if (size > qev_cgi::kMaxTokenFileBytes) {
    Fail(1, "with this token '" + file.path() + "' would hold " + std::to_string(size) +
                " bytes, more than the plug-in reads (" +
                std::to_string(qev_cgi::kMaxTokenFileBytes) +
                "); revoke unused tokens or shorten labels first");
  }
  // Shown first: a token that no one has seen is useless, so it is never stored.
  ShowToken(token);
  try {
    file.Save();
  } catch (const Failure& failure) {
    Fail(failure.status,
         failure.message + (file.replaced() ? "" : "; the token shown was not stored"));
  }
  std::fprintf(stderr,
               "qevdrk-token: added token '%s' with level %lld to %s; this is the only time it "
               "is shown\n",
               label.c_str(), static_cast<long long>(level), file.path().c_str());
  return 0;
}

int List(const Options& options) {
  TokenFile file(options.root, false, options.user);
  std::printf("%-24s %6s  %s\n", "LABEL", "LEVEL", "DIGEST");
  size_t number = 0;
  for (const Line& line : file.lines()) {
    ++number;
    if (line.token) {
      std::printf("%-24s %6lld  %s\n", line.label.empty() ? "-" : line.label.c_str(),
                  static_cast<long long>(line.level), line.digest.substr(0, kDigestPrefix).c_str());
    } else if (line.malformed) {
      // Never shown: a line that is not a token line may be a token pasted in by mistake.
      std::fprintf(stderr, "qevdrk-token: %s line %zu is not a token line; ignored\n",
                   file.path().c_str(), number);
    }
  }
  if (std::fflush(stdout) != 0) {
    Fail(1, std::string("cannot write to standard output: ") + std::strerror(errno));
  }
  return 0;
}

int Revoke(const Options& options, const std::string& label) {
  CheckLabel(label);
  TokenFile file(options.root, false, options.user);
  std::vector<Line>& lines = file.lines();
  std::vector<Line> kept;
  for (const Line& line : lines) {
    if (!(line.token && line.label == label)) kept.push_back(line);
  }
  if (kept.size() == lines.size()) Fail(1, "no token labelled '" + label + "'");
  lines.swap(kept);
  file.Save();
  std::fprintf(stderr, "qevdrk-token: revoked token '%s'\n", label.c_str());
  return 0;
}

int Main(int argc, char** argv) {
  Options options;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--root" && args.empty()) {
      if (++i == argc) Fail(2, "--root needs a directory");
      options.root = argv[i];
      if (options.root.empty()) Fail(2, "--root needs a directory");
    } else if (arg.compare(0, 7, "--root=") == 0 && args.empty()) {
      options.root = arg.substr(7);
      if (options.root.empty()) Fail(2, "--root needs a directory");
    } else if (arg == "--user" && args.empty()) {
      if (++i == argc) Fail(2, "--user needs a user name");
      options.user = argv[i];
      if (options.user.empty()) Fail(2, "--user needs a user name");
    } else if (arg.compare(0, 7, "--user=") == 0 && args.empty()) {
      options.user = arg.substr(7);
      if (options.user.empty()) Fail(2, "--user needs a user name");
    } else {
      args.push_back(arg);
    }
  }
  if (args.empty()) Fail(2, "no command");
  const std::string& command = args[0];
  if (command == "add" && (args.size() == 2 || args.size() == 3)) {
    return Add(options, args[1], args.size() == 3 ? &args[2] : nullptr);
  }
  if (command == "list" && args.size() == 1) return List(options);
  if (command == "revoke" && args.size() == 2) return Revoke(options, args[1]);
  if (command == "add" || command == "list" || command == "revoke") {
    Fail(2, "wrong number of arguments for '" + command + "'");
  }
  Fail(2, "unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const Failure& failure) {
    std::fprintf(stderr, "qevdrk-token: %s\n", failure.message.c_str());
    if (failure.status == 2) std::fputs("see: qevdrk-token --help\n", stderr);
    return failure.status;
  }
}
