// Boost.Asio as the project uses it: compiled once (asio.cpp), spelled `asio::`.
#pragma once

#include <boost/asio.hpp>

namespace asio = boost::asio;
