// Where an exception came from: the stack at its throw, kept for the thread's latest throws, so
// that a failure caught far from its cause (a handler's coroutine, unwound and rethrown) can be
// logged with the place it was thrown.
#pragma once

#include <exception>
#include <string>

namespace httpd {

// The stack at which `e` was thrown on this thread, one frame a line ("  0# function at
// file:line"), or "" when it is not known (thrown on another thread, or too long ago).
std::string ThrownStack(const std::exception& e);

}  // namespace httpd
