// Work too long for an I/O thread, such as cleaning or rendering a page of megabytes, runs on a
// few threads of its own, so that the connections of that I/O thread are answered meanwhile.
//
//   const std::function<void()> clean = [&] { cleaned = htmlsanitize::Sanitize(body); };
//   co_await offload::Run(body.size(), clean);  // named: g++ 12 mishandles temporaries here
#pragma once

#include <cstddef>
#include <functional>

#include "lib/asio/asio.h"
#include "lib/base/error.h"

namespace offload {

// Work on fewer bytes than this costs less than the trip to another thread and back.
inline constexpr size_t WorthBytes = 256 << 10;

inline bool Worth(size_t bytes) { return bytes >= WorthBytes; }

// Starts the threads that Run uses: half the cores, at least one. They live as long as the
// process. Later calls do nothing. Fails, with the reason, when a thread cannot be made.
base::Error Start();

// Runs `work`, which handles about `bytes` of data: at once when that is not Worth the trip or
// before Start, else on those threads, resuming the caller on its own executor once it is
// done. An exception of `work` is thrown here.
asio::awaitable<void> Run(size_t bytes, const std::function<void()>& work);

}  // namespace offload
