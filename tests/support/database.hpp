#pragma once

#include "db/database.hpp"
#include "support/async.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace tessery::test {

namespace detail {
inline asio::awaitable<std::optional<db::DbPool>> open_database_or_report(
    std::filesystem::path dir) {
  auto pool = co_await db::open_database(std::move(dir));
  if (!pool) {
    ADD_FAILURE() << "open_database: " << pool.error().message();
    co_return std::nullopt;
  }
  co_return std::move(*pool);
}
}  // namespace detail

/// Opens the database in `dir`; a failure is reported to the test and gives nothing.
inline std::optional<db::DbPool> open_test_database(const std::filesystem::path& dir) {
  return run_async(detail::open_database_or_report(dir));
}

}  // namespace tessery::test
