// The fast mode's settings, from the runner's own environment (nothing of a request takes part
// in them). See docs/fast-mode.md for each.
#ifndef QEVDRK_RUNNER_FCGI_SETTINGS_H_
#define QEVDRK_RUNNER_FCGI_SETTINGS_H_

#include <cstddef>
#include <string>
#include <vector>

namespace qevdrk_fcgi {

struct Settings {
  std::string socket;              // QEVDRK_SOCKET, absolute ("unix:" prefix allowed)
  std::string listen;              // QEVDRK_LISTEN: HTTP on this TCP address instead
  std::string root;                // QEVDRK_ROOT
  std::string plugin;              // QEVDRK_PLUGIN, or metric_cgi.so beside the executable
  int workers = 0;                 // QEVDRK_WORKERS: requests served at once, one worker each
  long max_requests = 0;           // QEVDRK_MAX_REQUESTS: requests a worker serves, then retires
  size_t max_memory = 0;           // QEVDRK_MAX_MEMORY (bytes, 0 none): a request's ceiling
  int timeout_seconds = 30;        // QEVDRK_TIMEOUT: a request's time; then its worker is killed
  int head_timeout_seconds = 5;    // QEVDRK_HEAD_TIMEOUT: from accept to the request's parameters
  size_t max_param = 0;            // QEVDRK_MAX_PARAM: bytes of a parameter's name or value
  size_t max_params = 0;           // QEVDRK_MAX_PARAMS: bytes of all the parameters together
  std::string user;                // QEVDRK_USER: the user to run as when started as root
  std::string socket_group;        // QEVDRK_SOCKET_GROUP: the socket's group, when set
  std::vector<std::string> notes;  // lines for the log (settings that are gone, ...)
};

// Reads the settings; false with the cause in `error`.
bool ReadSettings(Settings* settings, std::string* error);

}  // namespace qevdrk_fcgi

#endif  // QEVDRK_RUNNER_FCGI_SETTINGS_H_
