// The snapshot loader, given a file's bytes. Start-up writes what it loaded
// straight back, so whatever loads must encode into a file that loads again
// to the same routes; otherwise the next start-up would stay down.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/brevant/server.h"
#include "cmd/brevant/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view content(reinterpret_cast<const char*>(data), size);
    brevant::server loaded;
    loaded.baseLabel = "ostrel";
    if (loaded.loadSnapshot(content)) return 0;

    brevant::server reloaded;
    reloaded.baseLabel = loaded.baseLabel;
    std::string encoded;
    brevant::encodeSnapshot(*loaded.routesNow(), loaded.baseLabel, brevant::timestamp{}, encoded);
    if (reloaded.loadSnapshot(encoded)) std::abort();
    if (*reloaded.routesNow() != *loaded.routesNow()) std::abort();
    return 0;
}
