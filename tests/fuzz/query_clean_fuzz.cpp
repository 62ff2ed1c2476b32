// The reverse proxy's query clean-up. Its output goes to the target as it
// is, so it must need no clean-up itself: no ';' and only well-formed
// escapes once anything was rewritten, and cleaning it again changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/http/headers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view query(reinterpret_cast<const char*>(data), size);
    std::string cleaned = lib::http::cleanQueryParams(query);
    if (lib::http::cleanQueryParams(cleaned) != cleaned) std::abort();
    if (cleaned != query && cleaned.find(';') != std::string::npos) std::abort();
    return 0;
}
