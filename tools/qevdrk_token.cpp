// qevdrk-token: manages the bearer tokens in the panel root's token file (format: drk/cgi.h).
//   qevdrk-token [--root DIR] add LEVEL [LABEL]
//   qevdrk-token [--root DIR] list
//   qevdrk-token [--root DIR] revoke LABEL
// `add` prints the new token once on standard output and stores only its digest. The file is
// rewritten as a whole: a temporary file beside it, mode 0600, synced and renamed into place,
// so the plug-in reads either the old or the new file, never a part. Every line that the
// command does not add or remove stays byte for byte as it was. Exit status: 0 done, 1 the
// command failed (file, unknown or duplicate label), 2 bad usage or input.
#include <fcntl.h>
#include <nettle/base64.h>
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
    "usage: qevdrk-token [--root DIR] add LEVEL [LABEL]\n"
    "       qevdrk-token [--root DIR] list\n"
    "       qevdrk-token [--root DIR] revoke LABEL\n"
    "\n"
    "Manages the bearer tokens in DIR/etc/qevdrk_tokens (DIR: the panel root, default the\n"
    "current directory).\n"
    "  add LEVEL [LABEL]  makes a new random token, prints it once and stores its digest with\n"
    "                     LEVEL (an integer; storing metrics needs 2 or more) and LABEL (no\n"
    "                     white space; default: the start of the digest). Labels are unique.\n"
    "  list               shows label, level and the start of the digest of every token.\n"
    "  revoke LABEL       removes the token with LABEL.\n";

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

class TokenFile {
 public:
  TokenFile(const std::string& root, bool create_dir) {
    const std::string relative = qev_cgi::Cgi::TokenFile(kProduct);
    const size_t slash = relative.rfind('/');
    dir_ = root + "/" + relative.substr(0, slash);
    path_ = root + "/" + relative;
    name_ = relative.substr(slash + 1);
    if (create_dir && ::mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) {
      Fail(1, Errno("cannot make", dir_));
    }
    // One command at a time changes the file: the lock is on its directory, which stays.
    dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) Fail(1, Errno("cannot open", dir_));
    if (::flock(dir_fd_, LOCK_EX) != 0) Fail(1, Errno("cannot lock", dir_));
    Read();
  }
  ~TokenFile() { ::close(dir_fd_); }
  TokenFile(const TokenFile&) = delete;
  TokenFile& operator=(const TokenFile&) = delete;

  const std::string& path() const { return path_; }
  std::vector<Line>& lines() { return lines_; }

  // Replaces the file with `lines_`, each ended by a newline.
  void Save() {
    std::string text;
    for (const Line& line : lines_) text += line.text + "\n";
    std::string temp = dir_ + "/." + name_ + ".XXXXXX";
    const int fd = ::mkstemp(&temp[0]);
    if (fd < 0) Fail(1, Errno("cannot create a file in", dir_));
    const std::string failed = WriteTemp(fd, text);
    if (!failed.empty()) {
      ::unlink(temp.c_str());
      Fail(1, failed);
    }
    if (::rename(temp.c_str(), path_.c_str()) != 0) {
      const std::string message = Errno("cannot replace", path_);
      ::unlink(temp.c_str());
      Fail(1, message);
    }
    ::fsync(dir_fd_);  // the rename itself reaches the disk
  }

 private:
  void Read() {
    struct stat st;
    if (::fstat(dir_fd_, &st) != 0) Fail(1, Errno("cannot examine", dir_));
    owner_uid_ = st.st_uid;
    owner_gid_ = st.st_gid;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return;
      Fail(1, Errno("cannot read", path_));
    }
    if (::fstat(fd, &st) == 0) {
      owner_uid_ = st.st_uid;
      owner_gid_ = st.st_gid;
    }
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

  // Fills the temporary file `fd` and closes it; answers what failed, or nothing.
  std::string WriteTemp(int fd, const std::string& text) {
    std::string failed;
    if (::fchmod(fd, 0600) != 0) failed = Errno("cannot set the mode of a file in", dir_);
    // As root, keep the file with its owner (the web server's user, who must read it); a new
    // file takes the owner of its directory.
    if (failed.empty() && ::geteuid() == 0 && ::fchown(fd, owner_uid_, owner_gid_) != 0) {
      failed = Errno("cannot set the owner of a file in", dir_);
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

  std::string dir_, path_, name_;
  int dir_fd_ = -1;
  uid_t owner_uid_ = 0;
  gid_t owner_gid_ = 0;
  std::vector<Line> lines_;
};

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

int Add(const std::string& root, const std::string& level_text, const std::string* label_arg) {
  int64_t level;
  if (!ParseLevel(level_text, &level)) {
    Fail(2, "the level '" + level_text + "' is not an integer (32 bits, decimal)");
  }
  if (label_arg) CheckLabel(*label_arg);
  TokenFile file(root, true);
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
  file.Save();
  std::printf("%s\n", token.c_str());
  std::fflush(stdout);
  std::fprintf(stderr,
               "qevdrk-token: added token '%s' with level %lld to %s; this is the only time it "
               "is shown\n",
               label.c_str(), static_cast<long long>(level), file.path().c_str());
  return 0;
}

int List(const std::string& root) {
  TokenFile file(root, false);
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
  return 0;
}

int Revoke(const std::string& root, const std::string& label) {
  CheckLabel(label);
  TokenFile file(root, false);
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
  std::string root = ".";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--root" && args.empty()) {
      if (++i == argc) Fail(2, "--root needs a directory");
      root = argv[i];
    } else if (arg.compare(0, 7, "--root=") == 0 && args.empty()) {
      root = arg.substr(7);
    } else {
      args.push_back(arg);
    }
  }
  if (root.empty()) Fail(2, "--root needs a directory");
  if (args.empty()) Fail(2, "no command");
  const std::string& command = args[0];
  if (command == "add" && (args.size() == 2 || args.size() == 3)) {
    return Add(root, args[1], args.size() == 3 ? &args[2] : nullptr);
  }
  if (command == "list" && args.size() == 1) return List(root);
  if (command == "revoke" && args.size() == 2) return Revoke(root, args[1]);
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
