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
  # RustDesk: the message schema is compiled by protoc at build time.
  find_package(Protobuf REQUIRED)
  # HID input: serial port enumeration
  pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
  # ATX power: GPIO character devices
  pkg_check_modules(GPIOD REQUIRED IMPORTED_TARGET libgpiod)

  # Codecs and hardware encoding: FFmpeg's codec layer, libyuv (no pkg-config file in Debian) and
  # TurboJPEG.
  pkg_check_modules(AVCODEC REQUIRED IMPORTED_TARGET libavcodec)
  pkg_check_modules(AVUTIL REQUIRED IMPORTED_TARGET libavutil)
  pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
  find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
  find_library(LIBYUV_LIBRARY yuv REQUIRED)
  add_library(tessery_libyuv INTERFACE)
  target_include_directories(tessery_libyuv INTERFACE ${LIBYUV_INCLUDE_DIR})
  target_link_libraries(tessery_libyuv INTERFACE ${LIBYUV_LIBRARY})

  # MJPEG hub: XXH64 for the repeated-frame check.
  pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)

  # audio: ALSA capture and Opus encoding.
  pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
  pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)

  # web: front-end assets are compressed at build time and decompressed at run time.
  pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
  find_program(ZSTD_PROGRAM zstd REQUIRED)

  # The updater's HTTP client.
  find_package(CURL REQUIRED)
endif()

if(TESSERY_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TESSERY_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Video devices and capture: the fake camera draws its MJPEG test picture with TurboJPEG.
if(NOT TESSERY_ONLY_UTILS AND NOT TARGET PkgConfig::TURBOJPEG)
  pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
endif()
