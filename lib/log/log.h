// The standard logger: one line (or multi-line entry) on standard error, prefixed with the
// local date and time, and whole lines on standard output. Each entry is written whole with a
// single write(2), so threads never interleave. Once StartWriters() has run, writing an entry
// never blocks the caller: a reader that stops reading costs dropped lines, counted and
// reported, never a stalled thread.
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <string>
#include <string_view>

#include "lib/base/error.h"

// `log` would collide with the C library's log(3) at global scope.
namespace logging {

// "2022/03/05 21:07:09 message\n" for `now` in the local zone; a message that already ends in
// a line end gets no second one.
std::string FormatEntry(std::time_t now, std::string_view message);

// Starts one writer thread each for standard output and standard error; from then on Print and
// PrintOut only queue their line (at most 4096 lines or 4 MiB per stream wait). A line that
// does not fit is dropped and counted, and the stream gets one line saying how many were lost
// once it takes lines again. Entries still queued at exit() are written for up to one second.
// Call once, before the threads that log exist; fails only when a thread cannot be made, and
// then entries keep being written directly.
base::Error StartWriters();

// Writes the entry for the current time to the log (standard error).
void Print(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Writes `line` (which should end in "\n") to standard output, as Print does for the log.
void PrintOut(std::string line);

// Lines of each stream (0 standard output, 1 the log) lost because its reader fell behind.
uint64_t DroppedLines(int stream);

// Sends later log entries to `fd` instead of standard error, written directly; for tests.
// Returns the old one.
int SetOutputForTesting(int fd);

// Writes `text` to `fd` in one write(2) where the kernel allows, retrying short writes; blocks
// while `fd` does. For tools and start-up output that must not be dropped.
void WriteWhole(int fd, std::string_view text);

}  // namespace logging
