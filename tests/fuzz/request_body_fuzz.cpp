// The API's request-body reader: arbitrary bytes, cut at the body limit,
// decoded into each record an endpoint reads. Whatever is accepted must hold
// valid UTF-8 only, since it may end up in the snapshot file.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmd/brevant/request_body.h"
#include "cmd/brevant/route.h"
#include "cmd/brevant/target_check.h"
#include "lib/text.h"

namespace {

void requireValid(std::initializer_list<const std::string*> texts) {
    for (const std::string* text : texts) {
        if (!lib::validUTF8(*text)) std::abort();
    }
}

template <class record>
bool decode(std::string_view body, std::size_t limit, record& r) {
    auto fields = brevant::jsonFields(r);
    return brevant::decodeJSONBody(std::string(body.substr(0, limit)), fields).empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    brevant::createRouteRequest create;
    if (decode(body, brevant::routeBodyLimit, create)) {
        requireValid({&create.Name, &create.Note, &create.Scheme, &create.Host, &create.ClientID});
    }
    brevant::updateRouteRequest update;
    if (decode(body, brevant::routeBodyLimit, update) && update.ClientID) requireValid({&*update.ClientID});
    brevant::toggleRouteRequest toggle;
    decode(body, brevant::toggleBodyLimit, toggle);
    brevant::targetTestRequest test;
    if (decode(body, brevant::routeBodyLimit, test)) requireValid({&test.Scheme, &test.Host, &test.ClientID});
    return 0;
}
