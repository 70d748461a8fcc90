// The error vocabulary that every layer shares: an error value and a result that stays
// defined when the error is set.
#pragma once

#include <string>
#include <utility>

namespace base {

// No error (the default), or a failure whose text reaches the user unchanged.
class [[nodiscard]] Error {
 public:
  Error() = default;
  static Error Failure(std::string text) { return Error(std::move(text)); }
  bool ok() const { return !failed_; }
  const std::string& text() const { return text_; }

 private:
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}
  bool failed_ = false;
  std::string text_;
};

// A value that is defined even when `error` is set: the function's comment says what it holds.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error error;
};

}  // namespace base
