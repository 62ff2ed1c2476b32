// An answer's body that arrived gzip-encoded, handed on decoded. Memory stays
// fixed whatever the body's size or how far it expands: a small input buffer,
// zlib's state and window, and the caller's own buffer for the output.
#pragma once

#include <zlib.h>

#include <array>
#include <memory>

#include "lib/http/client/body_reader.h"

namespace lib::http {

class gzipBody : public bodyReader {
public:
    explicit gzipBody(std::unique_ptr<bodyReader> encoded);
    ~gzipBody() override;
    gzipBody(const gzipBody&) = delete;
    gzipBody& operator=(const gzipBody&) = delete;

    // Several gzip members one after the other decode as one body; an empty
    // body is an empty body. A stream that ends inside a member, corrupt
    // data, a wrong checksum or length, and bytes after a member that do not
    // start another one fail the body: what was decoded before the fault is
    // handed on, then every read fails. The encoded body's trailer is passed
    // on.
    boost::asio::awaitable<Result<std::optional<std::size_t>>> readSomeNow(boost::asio::mutable_buffer buffer,
                                                                         Fields& trailer) override;
    boost::asio::awaitable<void> waitForData() override;

private:
    // Fails this read and every one after it.
    std::unexpected<Error> failWith(Error err);

    std::unique_ptr<bodyReader> encoded_;
    z_stream zs_{};
    std::array<unsigned char, 8 * 1024> input_;
    bool encodedEnded_ = false;
    // The current member has begun, so the stream may not end here.
    bool inMember_ = false;
    // The last inflate filled the caller's buffer and may hold more output.
    bool outputPending_ = false;
    bool ended_ = false;
    Error failed_;
};

}  // namespace lib::http
