// What both runners (qevdrk-cgi and qevdrk-fcgi) do alike before a request reaches the
// plug-in: find the plug-in, refuse one that someone else could have changed, enter the panel
// root, and the reply a request gets when the plug-in cannot answer it. Each function answers
// false with the cause, one line naming the step and the path, in `error`.
#ifndef QEVDRK_RUNNER_HOST_H_
#define QEVDRK_RUNNER_HOST_H_

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace qevdrk_host {

// The reply of a request that the plug-in could not answer, byte for byte the same in both
// runners (as a CGI response: the web server turns "Status:" into the HTTP status line).
extern const char kFailReply[];
extern const size_t kFailReplySize;

// The plug-in's path: `setting` (QEVDRK_PLUGIN) when not empty, which must be absolute, or
// metric_cgi.so in the directory of the running executable (/proc/self/exe).
bool PluginPath(const char* setting, std::string* path, std::string* error);

// The panel root: `setting` (QEVDRK_ROOT) must be set and absolute.
bool RootPath(const char* setting, std::string* root, std::string* error);

// Enters the panel root.
bool EnterRoot(const std::string& root, std::string* error);

// Refuses a plug-in that anyone but root or `uid` could have changed or chosen, as sshd's
// StrictModes does: the path is resolved one name at a time, as the kernel would, and every
// directory it passes through from / down (along the path as given and along every symbolic
// link's target) must be owned by root or `uid` and writable by no group or other user, every
// symbolic link followed must be owned by root or `uid` (its owner can point it anywhere), and
// the file reached must be a regular file owned and writable alike. A sticky directory (such
// as /tmp) passes while it is owned by root or `uid`: in it, nobody else may rename or remove
// the entries that root or `uid` own, and those entries are checked in turn.
// On success `resolved` is the path with every symbolic link resolved.
bool CheckTrusted(const std::string& path, uid_t uid, std::string* resolved, std::string* error);

// Checks `plugin` (CheckTrusted, for `uid`) and copies it into a sealed memory file, `*copy`,
// to be loaded as /proc/self/fd/N: whatever is later written into the plug-in's file (`cp`
// over it writes into the same file) cannot change the code of a process that loaded the copy.
bool PrivateCopy(const std::string& plugin, uid_t uid, int* copy, std::string* error);

// The plug-in's entry point.
using Entry = int (*)(int, char**);

// Loads the plug-in from `load_path` (RTLD_NOW, RTLD_LOCAL) and finds its qevmain; `name` is
// the path the messages give (the plug-in as configured, when `load_path` is a private copy).
Entry LoadEntry(const std::string& load_path, const std::string& name, std::string* error);

// Writes all of `n` bytes, retrying after EINTR and short writes; false when a write fails or
// makes no progress. Async-signal-safe.
bool WriteAll(int fd, const char* p, size_t n);

}  // namespace qevdrk_host

#endif  // QEVDRK_RUNNER_HOST_H_
