// The error vocabulary that every layer shares: an error value and a result that stays
// defined when the error is set.
#pragma once

#include <string>
#include <utility>

namespace base {

// What kind of failure an error is, for a caller that acts on the kind rather than the text.
enum class ErrorCode {
  Ok,
  Failure,   // anything without a kind of its own
  NotFound,  // the lookup ran and found nothing, as opposed to failing to look
};

// No error (the default), or a failure whose text reaches the user unchanged, with its kind.
class [[nodiscard]] Error {
 public:
  Error() = default;
  static Error Failure(std::string text) { return Error(ErrorCode::Failure, std::move(text)); }
  static Error NotFound(std::string text) { return Error(ErrorCode::NotFound, std::move(text)); }
  bool ok() const { return code_ == ErrorCode::Ok; }
  ErrorCode code() const { return code_; }
  const std::string& text() const { return text_; }

 private:
  Error(ErrorCode code, std::string text) : code_(code), text_(std::move(text)) {}
  ErrorCode code_ = ErrorCode::Ok;
  std::string text_;
};

// A value that is defined even when `error` is set: the function's comment says what it holds.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error error;
};

}  // namespace base
