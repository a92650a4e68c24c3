// Internal bounds that the sanitizer and fuzz builds check: they define MAP_CHECKED, and a
// bound that does not hold ends the process at once (ASAN_OPTIONS=handle_abort=1 shows
// where). Elsewhere a check compiles to nothing and costs the hot loops nothing.
#pragma once

#if defined(MAP_CHECKED)
#include <cstdlib>
#define MAP_CHECK(condition) ((condition) ? static_cast<void>(0) : std::abort())
#else
#define MAP_CHECK(condition) static_cast<void>(0)
#endif
