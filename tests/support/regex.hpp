#pragma once

// <regex> for the tests. GCC 12 at -O1 and -O2 reports a bogus -Wmaybe-uninitialized inside the
// library's regex compiler, in the move of an NFA state (PR105562); silenced for that header only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
