// The standard logger: one line (or multi-line entry) on standard error, prefixed with the
// local date and time, written whole with a single write(2) so that threads never interleave.
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <string>
#include <string_view>

// `log` would collide with the C library's log(3) at global scope.
namespace logging {

// "2022/03/05 21:07:09 message\n" for `now` in the local zone; a message that already ends in
// a line end gets no second one.
std::string FormatEntry(std::time_t now, std::string_view message);

// Writes the entry for the current time to the log's file descriptor (standard error).
void Print(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Sends later entries to `fd` instead of standard error; for tests. Returns the old one.
int SetOutputForTesting(int fd);

// Writes `text` to `fd` in one write(2) where the kernel allows, retrying short writes;
// for whole lines on standard output too.
void WriteWhole(int fd, std::string_view text);

}  // namespace logging
