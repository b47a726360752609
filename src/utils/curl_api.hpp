#pragma once

// libcurl and the ~25 shared objects it maps are loaded when the first transfer or URL check
// needs them, not at start-up: most servers never download an image or an update.

#include <curl/curl.h>

#include <expected>
#include <string>

namespace tessery::utils {

/// The libcurl entry points this program uses.
struct CurlApi {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  const char* (*url_strerror)(CURLUcode);
  void (*free)(void*);
};

/// Loads libcurl and runs its global initialisation, once per process; the loader's reason when
/// it cannot.
std::expected<const CurlApi*, std::string> load_curl();

/// The table load_curl() made: only for code that runs after it succeeded.
const CurlApi& curl();

/// Owners of libcurl's handles.
struct CurlDeleter {
  void operator()(CURL* c) const { curl().easy_cleanup(c); }
  void operator()(CURLU* u) const { curl().url_cleanup(u); }
};

}  // namespace tessery::utils
