#pragma once
// The one way the project includes Boost.Asio: Boost 1.74 under g++ 12 needs
// <utility> before its headers.

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ze {
namespace asio = boost::asio;
}
