# Every external package is found once, here, and used by name in the areas.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)

# Asio with C++20 coroutines, no deprecated interfaces; one definition set for every target.
add_library(tessery_asio INTERFACE)
target_link_libraries(tessery_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(tessery_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_STD_INVOKE_RESULT)

if(NOT TESSERY_ONLY_UTILS)
  find_package(nlohmann_json 3.11 REQUIRED)
  find_package(CLI11 REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  find_package(SQLite3 REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
  # web: front-end assets are compressed at build time and decompressed at run time.
  pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
  find_program(ZSTD_PROGRAM zstd REQUIRED)
endif()

if(TESSERY_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TESSERY_BENCH)
  find_package(benchmark REQUIRED)
endif()
