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

}  // namespace lib::http
