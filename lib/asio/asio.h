// Boost.Asio as the project uses it: compiled once (asio.cpp), spelled `asio::`. This header
// gives the spelling and `asio::awaitable`, which every coroutine's declaration needs; each file
// includes the Asio headers of what it uses beside it (io_context, ip/tcp, co_spawn...), so that
// a file compiles only the part of Asio it touches.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace asio = boost::asio;
