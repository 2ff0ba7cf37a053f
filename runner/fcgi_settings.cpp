#include "runner/fcgi_settings.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "runner/host.h"
#include "runner/http_listener.h"
#include "runner/memory_ceiling.h"

namespace qevdrk_fcgi {
namespace {

// Workers by default: half the CPUs, at least 2. Measured behind nginx (docs/benchmarks.md):
// from half the CPUs to all of them the requests per second stay the same within the noise,
// as the requests then wait for the spool lock; with 2 workers they fall by half. Fewer
// workers leave the other CPUs to the web server.
long DefaultWorkers(long cpus) { return std::max(2L, cpus / 2); }
// Requests a worker serves before it is replaced: a fork and a load of the plug-in every few
// thousand requests costs nothing measurable, and bounds what a slow leak can gather.
constexpr long kDefaultMaxRequests = 5000;
// A web server sends a request's parameters at once: a connection that has not sent them
// within seconds holds a worker for nothing, and is closed.
constexpr long kDefaultHeadTimeout = 5;
// nginx passes every request header as a parameter; its own default for all of the request's
// headers together is 8 KiB (large_client_header_buffers 4 8k: 32 KiB).
constexpr long kDefaultMaxParam = 64 * 1024;
constexpr long kDefaultMaxParams = 1024 * 1024;

// A whole decimal number from `low` to `high` in variable `name`, or `fallback` when unset.
bool Number(const char* name, long low, long high, long fallback, long* value, std::string* error) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') {
    *value = fallback;
    return true;
  }
  char* end = nullptr;
  errno = 0;
  *value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || *value < low || *value > high) {
    *error = std::string(name) + " '" + text + "' is not a number from " + std::to_string(low) +
             " to " + std::to_string(high);
    return false;
  }
  return true;
}

}  // namespace

bool ReadSettings(Settings* s, std::string* error) {
  // HTTP on a TCP address (runner/http_listener.h), or FastCGI on a unix socket.
  const char* socket = std::getenv("QEVDRK_SOCKET");
  if (const char* listen = std::getenv("QEVDRK_LISTEN"); listen != nullptr && *listen != '\0') {
    struct sockaddr_storage address;
    socklen_t size = 0;
    if (!qevdrk_http::ParseListen(listen, &address, &size, error)) return false;
    s->listen = listen;
    if (socket != nullptr && *socket != '\0') {
      s->notes.push_back(
          "QEVDRK_SOCKET is ignored: QEVDRK_LISTEN is set, and HTTP is served there");
    }
  } else if (socket == nullptr || *socket == '\0') {
    *error = "neither QEVDRK_SOCKET nor QEVDRK_LISTEN is set";
    return false;
  } else {
    s->socket = socket;
    if (s->socket.compare(0, 5, "unix:") == 0) s->socket.erase(0, 5);
  }
  if (s->listen.empty() && (s->socket.empty() || s->socket[0] != '/')) {
    *error = "QEVDRK_SOCKET '" + s->socket + "' is not an absolute path";
    return false;
  }
  if (!qevdrk_host::RootPath(std::getenv("QEVDRK_ROOT"), &s->root, error) ||
      !qevdrk_host::PluginPath(std::getenv("QEVDRK_PLUGIN"), &s->plugin, error)) {
    return false;
  }
  const long cpus = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
  long workers = DefaultWorkers(cpus);
  // The name of the previous design, read when the new one is not set.
  const char* children = std::getenv("QEVDRK_CHILDREN");
  const char* set = std::getenv("QEVDRK_WORKERS");
  if ((set == nullptr || *set == '\0') && children != nullptr && *children != '\0') {
    if (!Number("QEVDRK_CHILDREN", 1, 4096, workers, &workers, error)) return false;
    s->notes.push_back("QEVDRK_CHILDREN is read as QEVDRK_WORKERS; rename it");
  } else if (!Number("QEVDRK_WORKERS", 1, 4096, workers, &workers, error)) {
    return false;
  }
  s->workers = static_cast<int>(workers);
  if (const char* v = std::getenv("QEVDRK_ACCEPTORS"); v != nullptr && *v != '\0') {
    s->notes.push_back("QEVDRK_ACCEPTORS is ignored: every worker accepts for itself");
  }
  long timeout = 0, head = 0, param = 0, params = 0;
  bool as_mib = false;
  if (!Number("QEVDRK_MAX_REQUESTS", 1, 1000000000, kDefaultMaxRequests, &s->max_requests, error) ||
      !qevdrk_host::ReadCeiling(std::getenv("QEVDRK_MAX_MEMORY"), &s->max_memory, &as_mib, error) ||
      !Number("QEVDRK_TIMEOUT", 1, 86400, 30, &timeout, error) ||
      !Number("QEVDRK_HEAD_TIMEOUT", 1, 86400, kDefaultHeadTimeout, &head, error) ||
      !Number("QEVDRK_MAX_PARAM", 1024, 16 << 20, kDefaultMaxParam, &param, error) ||
      !Number("QEVDRK_MAX_PARAMS", 1024, 64 << 20, kDefaultMaxParams, &params, error)) {
    return false;
  }
  if (as_mib) {
    s->notes.push_back("QEVDRK_MAX_MEMORY=" + std::string(std::getenv("QEVDRK_MAX_MEMORY")) +
                       " is read as MiB, the setting's earlier unit; write it with M");
  }
  if (!qevdrk_host::kCeilingEnforced && s->max_memory != 0) {
    s->notes.push_back(
        "QEVDRK_MAX_MEMORY is not held while a request runs in a sanitizer build; a worker "
        "whose resident set reaches half of it still retires");
  }
  s->timeout_seconds = static_cast<int>(timeout);
  // The request's own timeout covers its head too.
  s->head_timeout_seconds = static_cast<int>(std::min(head, timeout));
  s->max_param = static_cast<size_t>(param);
  s->max_params = static_cast<size_t>(params);
  if (const char* v = std::getenv("QEVDRK_USER"); v != nullptr) s->user = v;
  if (const char* v = std::getenv("QEVDRK_SOCKET_GROUP"); v != nullptr) s->socket_group = v;
  return true;
}

}  // namespace qevdrk_fcgi
