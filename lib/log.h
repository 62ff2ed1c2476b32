// The process log: one line per event on standard error, opened by the local
// date and time ("2026/12/15 06:01:02 message").
#pragma once

#include <fmt/format.h>
#include <string_view>

namespace lib {

// Writes the line with a single write so that lines from different threads
// never interleave.
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace lib
