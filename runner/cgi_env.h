// A request's environment as the plug-in gets it: one block of "NAME=VALUE" strings, each
// ended by a NUL, and the array of pointers into it, null-terminated. Two allocations for a
// whole request instead of one for each variable, both reused by the next request while small.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qevdrk_env {

class CgiEnvironment {
 public:
  // Forgets the variables. The memory is kept for the next request up to kKept bytes, and
  // given back past that, so that one large request leaves no large block behind.
  void Clear() {
    if (text_.capacity() > kKept) {
      std::string().swap(text_);
    } else {
      text_.clear();
    }
    if (starts_.capacity() * sizeof(size_t) > kKept) {
      std::vector<size_t>().swap(starts_);
      std::vector<char*>().swap(pointers_);
    } else {
      starts_.clear();
      pointers_.clear();
    }
  }
  void Add(std::string_view name, std::string_view value) {
    starts_.push_back(text_.size());
    text_.reserve(text_.size() + name.size() + value.size() + 2);
    text_.append(name).append(1, '=').append(value).append(1, '\0');
  }
  // A variable whose name is written piece by piece: Begin, then Append any number of times,
  // then End (or Drop, to take it back).
  void Begin() { starts_.push_back(text_.size()); }
  void Append(std::string_view part) { text_.append(part); }
  void Append(char c) { text_.push_back(c); }
  void End() { text_.push_back('\0'); }
  void Drop() {
    text_.resize(starts_.back());
    starts_.pop_back();
  }
  // The bytes the variables take.
  size_t bytes() const { return text_.size(); }
  // The array to give as the environment; valid until the next Add, Begin or Clear.
  char** Finish() {
    pointers_.clear();
    pointers_.reserve(starts_.size() + 1);
    for (size_t at : starts_) pointers_.push_back(&text_[at]);
    pointers_.push_back(nullptr);
    return pointers_.data();
  }

  static constexpr size_t kKept = 64 * 1024;

 private:
  std::string text_;
  std::vector<size_t> starts_;
  std::vector<char*> pointers_;
};

}  // namespace qevdrk_env
