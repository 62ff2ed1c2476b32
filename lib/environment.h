// Settings read from the process environment.
#pragma once

#include <chrono>
#include <optional>

namespace lib {

// A whole, positive number of milliseconds from the environment variable
// `name`, when it holds one.
std::optional<std::chrono::milliseconds> millisecondsFromEnvironment(const char* name);

}  // namespace lib
