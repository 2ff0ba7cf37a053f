// qevdrk-token: manages the bearer tokens in the panel root's token file (format: drk/cgi.h).
//   qevdrk-token [--root DIR] [--user NAME] add LEVEL [LABEL]
//   qevdrk-token [--root DIR] list
//   qevdrk-token [--root DIR] revoke LABEL
// `add` prints the new token once on standard output and stores only its digest, and only
// once the token was written out. The file is rewritten as a whole: a temporary file beside
// it with the old file's owner, group and mode, synced and renamed into place (the rename
// synced too; drk_file::ReplaceAt), so the plug-in reads either the old or the new file,
// never a part. One command at a time: each waits at most 10 s for the lock, the file
// etc/qevdrk_tokens.lock (mode 0600, the tool's user's: no one else can hold it). A new
// file is mode 0600 and belongs to the plug-in's user (see NewOwner). Every line that the
// command does not add or remove stays byte for byte as it was. A symbolic link in place of
// etc/ or of the file is refused, never followed. Errors are drk_err::Error, printed at the top
// as "qevdrk-token: <message>". Exit status: 0 done, 1 the command failed (file, lock,
// unknown or duplicate label, the token could not be shown, the file would grow past what the
// plug-in reads), 2 bad usage or input (drk_err::UsageError).
#include <fcntl.h>
#include <nettle/base64.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "drk/cgi.h"
#include "drk/err.h"
#include "drk/file.h"
#include "drk/lock.h"
#include "drk/str.h"
#include "metric/spool.h"

namespace {

constexpr char kTool[] = "qevdrk-token";
constexpr char kProduct[] = "qevdrk";
constexpr size_t kTokenBytes = 32;
constexpr size_t kDigestPrefix = 12;
// How long a command waits for another one that changes the same file.
constexpr std::chrono::seconds kLockWait{10};
// The lock of the token file, beside it in etc/: made by the tool, mode 0600, so that only
// the user who runs the tool (root) can open it, and so hold it.
constexpr char kLockName[] = "qevdrk_tokens.lock";

// A failure of the command (exit status 1).
[[noreturn]] void Fail(const std::string& message) { throw drk_err::Error(kTool, message); }

// A command line that the tool cannot take (exit status 2).
[[noreturn]] void BadUsage(const std::string& message) {
  throw drk_err::UsageError(kTool, message);
}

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
  if (label.empty()) BadUsage("the label is empty");
  for (unsigned char c : label) {
    if (c <= 0x20 || c == 0x7f) {
      BadUsage("the label '" + label + "' holds white space or a control character");
    }
  }
}

std::string Errno(const std::string& what, const std::string& path, int err = errno) {
  return what + " '" + path + "': " + std::strerror(err);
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
      Fail(Errno("cannot make", dir_));
    }
    // One command at a time changes the file, under the lock of kLockName. The
    // directory is not followed when it is a symbolic link, nor is the file below: every later
    // step works from this descriptor, so a link put in place meanwhile changes nothing.
    dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd_ < 0 && IsSymlink(AT_FDCWD, dir_)) Fail(SymlinkMessage(dir_));
    if (dir_fd_ < 0) Fail(Errno("cannot open", dir_));
    Lock();
    Read();
    // Decided before anything is shown or written: a new file needs an owner, and a file that
    // is rewritten must be able to keep its own.
    if (create_dir && !exists_) new_owner_ = OwnerOfNewFile();
    if (create_dir && exists_ && !CanKeepOwner()) Fail(KeepOwnerMessage(EPERM));
  }
  ~TokenFile() {
    lock_.Close();
    ::close(dir_fd_);
  }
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
    drk_file::ReplaceAttrs attrs;
    if (exists_) {
      attrs.uid = old_.st_uid;
      attrs.gid = old_.st_gid;
      attrs.mode = old_.st_mode & 07777;
    } else {
      attrs.uid = new_owner_.given ? new_owner_.uid : ::geteuid();
      attrs.gid = new_owner_.given ? new_owner_.gid : static_cast<gid_t>(-1);
      attrs.mode = 0600;
    }
    try {
      drk_file::ReplaceAt(dir_fd_, dir_, name_, Text(), attrs);
    } catch (const drk_file::ReplaceError& e) {
      replaced_ = e.replaced();
      Fail(SaveMessage(e, attrs));
    }
    replaced_ = true;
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

  // Waits for the lock (drk_file::LockFile: the file made when missing, never through a
  // link), telling the operator when another command keeps it for more than a second. One
  // that another user owns, or that others may open, is refused: whoever can open it can hold
  // it and so keep every command, a revocation too, from running.
  void Lock() {
    const std::string lock_path = dir_ + "/" + kLockName;
    const std::string reason =
        "another process holds it, such as a qevdrk-token command changing '" + path_ + "'";
    drk_file::LockTarget target;
    target.dir_fd = dir_fd_;
    target.name = kLockName;
    target.path = lock_path;
    target.uid = ::geteuid();
    target.mode = 0600;
    bool held = false;
    try {
      held = lock_.Lock(target, kLockWait, [&] {
        std::fprintf(stderr, "%s: waiting for the lock '%s': %s\n", kTool, lock_path.c_str(),
                     reason.c_str());
      });
    } catch (const drk_file::LockError& e) {
      switch (e.step()) {
        case drk_file::LockError::kOpen:
          if (e.err() == ELOOP || IsSymlink(dir_fd_, kLockName)) Fail(SymlinkMessage(lock_path));
          Fail(Errno("cannot open", lock_path, e.err()));
        case drk_file::LockError::kMake:
          Fail(Errno("cannot make", lock_path, e.err()));
        case drk_file::LockError::kStat:
          Fail(Errno("cannot examine", lock_path, e.err()));
        case drk_file::LockError::kForeign:
          Fail("'" + lock_path +
               "' is no regular file of this user's that only this user may open: anyone who "
               "can open it can hold it; remove it, the next command makes it again");
        case drk_file::LockError::kLock:
          Fail(Errno("cannot lock", lock_path, e.err()));
      }
    }
    if (!held) {
      Fail("the lock '" + lock_path + "' was not had within " + std::to_string(kLockWait.count()) +
           " s: " + reason);
    }
  }

  void Read() {
    // Never through a link, and only a regular file: a FIFO in its place is refused rather
    // than waited on.
    const drk_file::ReadResult file = drk_file::ReadAllAt(dir_fd_, name_);
    switch (file.step) {
      case drk_file::ReadResult::kDone:
        break;
      case drk_file::ReadResult::kOpen:
        if (file.err == ENOENT) return;
        if (IsSymlink(dir_fd_, name_)) Fail(SymlinkMessage(path_));
        Fail(Errno("cannot read", path_, file.err));
      case drk_file::ReadResult::kStat:
        Fail(Errno("cannot examine", path_, file.err));
      case drk_file::ReadResult::kType:
        Fail("'" + path_ + "' is not a regular file");
      case drk_file::ReadResult::kSize:
      case drk_file::ReadResult::kRead:
        Fail(Errno("cannot read", path_, file.err));
    }
    old_ = file.st;
    exists_ = true;
    const std::string& text = file.text;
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
      if (!pw) Fail("no user '" + user_ + "' (--user)");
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
      Fail("cannot tell the plug-in's user, who alone may read a new '" + path_ + "': neither '" +
           spool + "' nor '" + dir_ +
           "' belongs to a user other than root; name the user with --user");
    }
    owner.given = true;
    owner.uid = st.st_uid;
    const struct passwd* pw = ::getpwuid(st.st_uid);
    owner.gid = pw ? pw->pw_gid : st.st_gid;
    return owner;
  }

  // What the command says when Save fails at `e`'s step.
  std::string SaveMessage(const drk_file::ReplaceError& e, const drk_file::ReplaceAttrs& attrs) {
    const int err = e.err();
    switch (e.step()) {
      case drk_file::ReplaceError::kName:
        return std::string("cannot get random bytes: ") + std::strerror(err);
      case drk_file::ReplaceError::kCreate:
        return Errno("cannot create a file in", dir_, err);
      case drk_file::ReplaceError::kStat:
        return Errno("cannot examine a file in", dir_, err);
      case drk_file::ReplaceError::kOwner:
        return "cannot give the new file in '" + dir_ + "' the owner " + std::to_string(attrs.uid) +
               (attrs.gid != static_cast<gid_t>(-1) ? ":" + std::to_string(attrs.gid) : "") +
               " of the token file (run as root or as that user): " + std::strerror(err);
      case drk_file::ReplaceError::kMode:
        return Errno("cannot set the mode of a file in", dir_, err);
      case drk_file::ReplaceError::kWrite:
      case drk_file::ReplaceError::kClose:
        return Errno("cannot write a file in", dir_, err);
      case drk_file::ReplaceError::kSync:
        return Errno("cannot sync a file in", dir_, err);
      case drk_file::ReplaceError::kRename:
        return Errno("cannot replace", path_, err);
      case drk_file::ReplaceError::kSyncDir:
        return Errno("cannot sync", dir_, err) +
               "; the new file is in place, but a crash may lose it";
      case drk_file::ReplaceError::kOpenDir:
        break;
    }
    return e.code();
  }

  std::string root_, user_, dir_, path_, name_;
  int dir_fd_ = -1;
  drk_file::LockFile lock_;  // kLockName, held locked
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
    Fail(std::string("cannot write the token to standard output: ") + std::strerror(errno) +
         "; nothing was stored");
  }
}

std::string NewToken() {
  uint8_t random[kTokenBytes];
  for (size_t got = 0; got < sizeof random;) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(std::string("cannot get random bytes: ") + std::strerror(errno));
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
    BadUsage("the level '" + level_text + "' is not an integer (32 bits, decimal)");
  }
  if (label_arg) CheckLabel(*label_arg);
  TokenFile file(options.root, true, options.user);
  const std::string token = NewToken();
  const std::string digest = qev_cgi::Cgi::TokenDigest(token);
  const std::string label = label_arg ? *label_arg : digest.substr(0, kDigestPrefix);
  for (const Line& line : file.lines()) {
    if (line.token && line.label == label) {
      Fail("a token labelled '" + label + "' exists already; revoke it first");
    }
  }
  Line line;
  line.text = digest + " " + std::to_string(level) + " " + label;
  file.lines().push_back(line);
  // The plug-in refuses a larger file as a whole, and with it every token.
  const size_t size = file.Text().size();
  if (size > qev_cgi::kMaxTokenFileBytes) {
    Fail("with this token '" + file.path() + "' would hold " + std::to_string(size) +
         " bytes, more than the plug-in reads (" + std::to_string(qev_cgi::kMaxTokenFileBytes) +
         "); revoke unused tokens or shorten labels first");
  }
  // Shown first: a token that no one has seen is useless, so it is never stored.
  ShowToken(token);
  try {
    file.Save();
  } catch (const drk_err::Error& e) {
    Fail(e.code() + (file.replaced() ? "" : "; the token shown was not stored"));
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
    Fail(std::string("cannot write to standard output: ") + std::strerror(errno));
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
  if (kept.size() == lines.size()) Fail("no token labelled '" + label + "'");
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
      if (++i == argc) BadUsage("--root needs a directory");
      options.root = argv[i];
      if (options.root.empty()) BadUsage("--root needs a directory");
    } else if (arg.compare(0, 7, "--root=") == 0 && args.empty()) {
      options.root = arg.substr(7);
      if (options.root.empty()) BadUsage("--root needs a directory");
    } else if (arg == "--user" && args.empty()) {
      if (++i == argc) BadUsage("--user needs a user name");
      options.user = argv[i];
      if (options.user.empty()) BadUsage("--user needs a user name");
    } else if (arg.compare(0, 7, "--user=") == 0 && args.empty()) {
      options.user = arg.substr(7);
      if (options.user.empty()) BadUsage("--user needs a user name");
    } else {
      args.push_back(arg);
    }
  }
  if (args.empty()) BadUsage("no command");
  const std::string& command = args[0];
  if (command == "add" && (args.size() == 2 || args.size() == 3)) {
    return Add(options, args[1], args.size() == 3 ? &args[2] : nullptr);
  }
  if (command == "list" && args.size() == 1) return List(options);
  if (command == "revoke" && args.size() == 2) return Revoke(options, args[1]);
  if (command == "add" || command == "list" || command == "revoke") {
    BadUsage("wrong number of arguments for '" + command + "'");
  }
  BadUsage("unknown command '" + command + "'");
}

// Prints the error as the tool's own line: "qevdrk-token: <message>".
void Print(const drk_err::Error& e) {
  std::fprintf(stderr, "%s: %s\n", kTool, e.module() == kTool ? e.code().c_str() : e.what());
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const drk_err::UsageError& e) {
    Print(e);
    std::fputs("see: qevdrk-token --help\n", stderr);
    return 2;
  } catch (const drk_err::Error& e) {
    Print(e);
    return 1;
  }
}
