#include "lib/http/client/body_reader.h"

namespace lib::http {

boost::asio::awaitable<Result<std::size_t>> bodyReader::readSome(boost::asio::mutable_buffer buffer, Fields& trailer) {
    for (;;) {
        auto n = co_await readSomeNow(buffer, trailer);
        if (!n) co_return fail(n.error());
        if (*n) co_return **n;
        co_await waitForData();
    }
}

Result<std::optional<std::size_t>> bodyReader::spliceSomeNow(splicePipe&, std::size_t) {
    return fail(newError("this body cannot be spliced"));
}

}  // namespace lib::http
