// Both runners: the ceiling on the memory one request can take, QEVDRK_MAX_MEMORY. While
// qevmain runs, the process's private writable memory (its heap, anonymous mappings, the
// plug-in's data: what RLIMIT_DATA counts; not its code, not the memory files of the body and
// the reply) cannot grow past the ceiling: the kernel refuses the mapping, malloc returns
// null, and the plug-in's operator new throws std::bad_alloc, for the plug-in to answer.
//
// RLIMIT_DATA rather than RLIMIT_AS: the address space counts every mapping of code and files
// too, which says little about the memory a request takes. Neither can be used in a build with
// AddressSanitizer, whose shadow memory is terabytes of writable reservations: a sanitizer
// build of a runner never arms the ceiling (kCeilingEnforced is false), and says so.
//
// The runners see a refused allocation through malloc, calloc and realloc, which this file
// replaces in the runner's executable (forwarding to the C library's own __libc_malloc and
// kin), so that the plug-in's allocations and the libraries' go through them: the first
// refusal sets a mark and gives back a reserve of kCeilingReserve bytes that was set aside
// before the request, so that the plug-in has room to build and write its refusal while the
// exception unwinds. Aligned allocations (posix_memalign, aligned_alloc) are the C library's
// own and are not seen. They also count the bytes asked (BytesAsked).
#ifndef QEVDRK_RUNNER_MEMORY_CEILING_H_
#define QEVDRK_RUNNER_MEMORY_CEILING_H_

#include <cstddef>
#include <string>

namespace qevdrk_host {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEVDRK_RUNNER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QEVDRK_RUNNER_SANITIZED 1
#endif
#endif

#ifdef QEVDRK_RUNNER_SANITIZED
constexpr bool kCeilingEnforced = false;
#else
constexpr bool kCeilingEnforced = true;
#endif
// Whether BytesAsked counts: the allocation functions below are the runner's own.
constexpr bool kAllocationsCounted = kCeilingEnforced;

// The default ceiling: a request near the 4 MiB body limit with a plain batch peaks at a few
// tens of MiB; bodies that need more are the ones the ceiling is for.
constexpr size_t kDefaultCeiling = 256u << 20;
// The least ceiling but 0 (none): the runner and the plug-in's own data take a few MiB.
constexpr size_t kLeastCeiling = 16u << 20;
// What is set aside before a request and given back at its first refused allocation.
constexpr size_t kCeilingReserve = 1u << 20;

// QEVDRK_MAX_MEMORY's value, `setting` (null or empty: the default): bytes, with an optional
// K, M or G suffix (powers of 1024), 0 for no ceiling, otherwise at least kLeastCeiling. A
// plain number of at most 1048576 is the earlier form of the fast mode's setting, MiB:
// `*as_mib` is then set, and it is read as that many MiB. False with the cause in `error`.
bool ReadCeiling(const char* setting, size_t* bytes, bool* as_mib, std::string* error);

// "256 MiB" for 268435456, "1000000 bytes" for a figure that is no whole MiB.
std::string CeilingText(size_t bytes);

// Holds the ceiling of `bytes` (0: none) on the process while it lives: the soft RLIMIT_DATA,
// the hard one left as it was, and the reserve. The destructor puts the soft limit back, so
// that the runner has its room again to send the reply. Does nothing in a sanitizer build.
// Not for more than one thread.
class Ceiling {
 public:
  explicit Ceiling(size_t bytes);
  ~Ceiling();
  Ceiling(const Ceiling&) = delete;
  Ceiling& operator=(const Ceiling&) = delete;
  // False when the limit could not be set (errno then says why); the request runs without it.
  bool armed() const { return armed_; }

 private:
  bool armed_ = false;
};

// Whether an allocation was refused since the last ForgetRefusals (or the start).
bool AllocationRefused();
void ForgetRefusals();

// The bytes asked of malloc, calloc and realloc since the process started (realloc's whole new
// size), modulo the size of size_t; what is freed is not taken off. Always 0 unless
// kAllocationsCounted. A figure for "has the process taken much memory since", at no system call.
size_t BytesAsked();

}  // namespace qevdrk_host

#endif  // QEVDRK_RUNNER_MEMORY_CEILING_H_
