// Shared pieces of the fuzz targets: a process-wide scratch panel root and the plumbing that
// hands a run's bytes to code that reads standard input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// A fresh panel root below $TMPDIR, made once per process and removed at exit; the process
// works in it from then on. Its token file accepts kToken at level 2.
const std::string& PanelRoot();
inline constexpr char kToken[] = "fuzz-token";

// Makes standard input read exactly `data` and then end.
void SetStdin(const uint8_t* data, size_t size);

// Points standard output at a scratch file; TakeStdout answers what was written since the
// last call and empties it.
void CaptureStdout();
std::string TakeStdout();

// Sets `name` to `value`, or unsets it for a null `value`.
void SetEnv(const char* name, const char* value);

// Reports a broken property and aborts, so libFuzzer keeps the input as a crash.
[[noreturn]] void Fail(const std::string& what);

}  // namespace fuzz
