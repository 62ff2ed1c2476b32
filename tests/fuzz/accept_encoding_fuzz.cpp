// The choice of a reply's coding from a request's "Accept-Encoding": any
// header gives one of the codings offered, or the file as it is.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/http/files/accept_encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view header(reinterpret_cast<const char*>(data), size);
    std::string_view chosen = lib::http::chooseCoding(header, {"gzip", "br"});
    if (!chosen.empty() && chosen != "gzip" && chosen != "br") std::abort();
    if (lib::http::chooseCoding(header, {}) != "") std::abort();
    return 0;
}
