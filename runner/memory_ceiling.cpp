#include "runner/memory_ceiling.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qevdrk_host {
namespace {

// Set by the allocation functions below when one was refused.
volatile bool g_refused = false;
// The reserve while it is held; given back at the first refusal.
void* g_reserve = nullptr;
// The bytes asked so far. The runner serves on one thread; a thread of the plug-in's own may
// make the figure miss an allocation, never tear it.
std::atomic<size_t> g_asked{0};

inline void Asked(size_t n) {
  g_asked.store(g_asked.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace

bool ReadCeiling(const char* setting, size_t* bytes, bool* as_mib, std::string* error) {
  *as_mib = false;
  if (setting == nullptr || *setting == '\0') {
    *bytes = kDefaultCeiling;
    return true;
  }
  const std::string text = setting;
  const auto wrong = [&](const std::string& why) {
    *error = "QEVDRK_MAX_MEMORY '" + text + "' " + why;
    return false;
  };
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 15 || text.size() > digits + 1) {
    return wrong("is no number of bytes (with an optional K, M or G)");
  }
  unsigned long long value = std::strtoull(text.substr(0, digits).c_str(), nullptr, 10);
  unsigned long long scale = 1;
  switch (digits < text.size() ? text[digits] : '\0') {
    case '\0':
      if (value > 0 && value <= (1u << 20)) {
        *as_mib = true;
        scale = 1u << 20;
      }
      break;
    case 'K':
    case 'k':
      scale = 1u << 10;
      break;
    case 'M':
    case 'm':
      scale = 1u << 20;
      break;
    case 'G':
    case 'g':
      scale = 1u << 30;
      break;
    default:
      return wrong("is no number of bytes (with an optional K, M or G)");
  }
  if (value > (1ULL << 50) / scale) return wrong("is too large");
  value *= scale;
  if (value != 0 && value < kLeastCeiling) {
    return wrong("is less than " + CeilingText(kLeastCeiling) + " (0 for no ceiling)");
  }
  *bytes = static_cast<size_t>(value);
  return true;
}

std::string CeilingText(size_t bytes) {
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// The limit the process was started with, read once: only a Ceiling changes it, and puts it
// back, so a long-lived worker spends one call on each end of a request, not two.
static struct rlimit g_started_with;
static bool g_started_known = false;

Ceiling::Ceiling(size_t bytes) {
  if (!kCeilingEnforced || bytes == 0) return;
  if (!g_started_known) {
    if (::getrlimit(RLIMIT_DATA, &g_started_with) != 0) return;
    g_started_known = true;
  }
  struct rlimit limit = g_started_with;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < bytes) {
    errno = EPERM;  // a hard limit below the ceiling already holds the process lower
    return;
  }
  if (g_reserve == nullptr) g_reserve = std::malloc(kCeilingReserve);
  limit.rlim_cur = bytes;
  armed_ = ::setrlimit(RLIMIT_DATA, &limit) == 0;
}

Ceiling::~Ceiling() {
  if (armed_) ::setrlimit(RLIMIT_DATA, &g_started_with);
}

bool AllocationRefused() { return g_refused; }
void ForgetRefusals() { g_refused = false; }
size_t BytesAsked() { return g_asked.load(std::memory_order_relaxed); }

}  // namespace qevdrk_host

#ifndef QEVDRK_RUNNER_SANITIZED
// The C library's allocator under its own names; the functions below replace malloc, calloc,
// realloc and free for the whole process (the executable's definitions come before the
// libraries'), as the C library's manual allows, and forward to it.
extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);
void __libc_free(void* p);

static void Refused() {
  qevdrk_host::g_refused = true;
  if (qevdrk_host::g_reserve != nullptr) {
    __libc_free(qevdrk_host::g_reserve);
    qevdrk_host::g_reserve = nullptr;
  }
}

void* malloc(size_t n) noexcept {
  qevdrk_host::Asked(n);
  void* p = __libc_malloc(n);
  if (p == nullptr) Refused();
  return p;
}

void* calloc(size_t n, size_t size) noexcept {
  qevdrk_host::Asked(n * size);
  void* p = __libc_calloc(n, size);
  if (p == nullptr && n != 0 && size != 0) Refused();
  return p;
}

void* realloc(void* p, size_t n) noexcept {
  qevdrk_host::Asked(n);
  void* q = __libc_realloc(p, n);
  if (q == nullptr && n != 0) Refused();
  return q;
}

void free(void* p) noexcept { __libc_free(p); }
}
#endif
