#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessery {
namespace asio = boost::asio;
}

namespace tessery::utils {

/// Awaited Asio operations return their error code instead of throwing it.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace tessery::utils
