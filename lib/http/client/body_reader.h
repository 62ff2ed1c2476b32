// The body of a target's answer as the transport hands it on, whichever
// protocol carried it and whether or not it arrived compressed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <optional>

#include "lib/error.h"
#include "lib/http/headers.h"

namespace lib::http {

class bodyReader {
public:
    virtual ~bodyReader() = default;

    // The next piece of the body that is there now, or none when it has to
    // be waited for (waitForData waits); 0 at its end, once `trailer` holds
    // the fields that followed the body.
    virtual boost::asio::awaitable<Result<std::optional<std::size_t>>> readSomeNow(boost::asio::mutable_buffer buffer,
                                                                                 Fields& trailer) = 0;

    // Completes once the body may have bytes that readSomeNow did not find,
    // or has ended or failed (which the next read reports). It may complete
    // early; it must not complete late. Waiting this way holds no buffer.
    virtual boost::asio::awaitable<void> waitForData() = 0;

    // Whether the last read took all its source had then, so that another
    // at once would find nothing: a copy can pass the piece on first, rather
    // than spend a call to learn it. Only a hint; a reader that cannot tell
    // says no.
    virtual bool lastReadEmptied() const { return false; }

    // The next piece of the body, waited for; 0 at its end.
    boost::asio::awaitable<Result<std::size_t>> readSome(boost::asio::mutable_buffer buffer, Fields& trailer);
};

}  // namespace lib::http
