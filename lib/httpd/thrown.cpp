// Every throw in the process passes through __cxa_throw; defined here, it records the stack
// before handing the exception to the C++ runtime's own. Rethrowing an exception (as Asio does
// from one coroutine frame to the next) does not call it, so the record stays the throw's.
#include "lib/httpd/thrown.h"

#include <dlfcn.h>

#include <array>
#include <boost/stacktrace/safe_dump_to.hpp>
#include <boost/stacktrace/stacktrace.hpp>
#include <cstddef>

namespace httpd {
namespace {

constexpr size_t Frames = 48;
constexpr size_t Kept = 8;  // throws per thread

struct Record {
  const void* object = nullptr;  // the exception object
  size_t bytes = 0;              // of `frames` used
  std::array<boost::stacktrace::frame::native_frame_ptr_t, Frames> frames{};
};

// The thread's latest throws, as a ring.
struct Records {
  std::array<Record, Kept> ring;
  size_t next = 0;
};
thread_local Records records;

// As the compiler declares it: the type_info of the object comes as a void*.
using ThrowFunction = void (*)(void*, void*, void (*)(void*));

ThrowFunction realThrow() {
  static const auto real = reinterpret_cast<ThrowFunction>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return real;
}

}  // namespace

std::string ThrownStack(const std::exception& e) {
  // The most derived object is the one thrown.
  const void* object = dynamic_cast<const void*>(&e);
  // Newest first: an object's address may be an older one's, freed since.
  for (size_t i = 1; i <= records.ring.size(); ++i) {
    const Record& r = records.ring[(records.next + records.ring.size() - i) % records.ring.size()];
    if (r.object != object || r.bytes == 0) continue;
    const auto stack = boost::stacktrace::stacktrace::from_dump(r.frames.data(), r.bytes);
    return boost::stacktrace::to_string(stack);
  }
  return {};
}

}  // namespace httpd

extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using httpd::records;
  auto& r = records.ring[records.next++ % records.ring.size()];
  r.object = object;
  // Skips this function's own frame; no allocation, so a throw of bad_alloc is recorded too.
  const size_t frames = boost::stacktrace::safe_dump_to(1, r.frames.data(), sizeof r.frames);
  r.bytes = frames * sizeof r.frames[0];
  httpd::realThrow()(object, type, destroy);
  __builtin_unreachable();
}
