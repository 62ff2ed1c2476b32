/*
 * Puts the local time before a message, ends it with a line feed if it has none, and writes it
 * straight to the standard error descriptor.
 */
#include "lib/log.h"

#include <unistd.h>

#include <ctime>
#include <string>

namespace lib {

void logLine(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line(stamp, n);
    line += message;
    if (line.empty() || line.back() != '\n') line += '\n';
    std::string_view rest = line;
    // A write may accept only part of the line, so the remainder is sent again.
    while (!rest.empty()) {
        ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace lib
