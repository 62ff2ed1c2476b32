#include "lib/http/client/gzip_body.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace lib::http {

namespace asio = boost::asio;

namespace {

// Window bits for gzip framing only: a zlib or raw stream is corrupt here.
constexpr int gzipWindowBits = 15 + 16;

Error decodeError(std::string cause) { return wrapError("decode gzip body", newError(std::move(cause))); }

}  // namespace

gzipBody::gzipBody(std::unique_ptr<bodyReader> encoded) : encoded_(std::move(encoded)) {
    if (inflateInit2(&zs_, gzipWindowBits) != Z_OK) failed_ = decodeError("out of memory");
}

gzipBody::~gzipBody() { inflateEnd(&zs_); }

std::unexpected<Error> gzipBody::failWith(Error err) {
    failed_ = err;
    return fail(std::move(err));
}

asio::awaitable<Result<std::optional<std::size_t>>> gzipBody::readSomeNow(asio::mutable_buffer buffer, Fields& trailer) {
    if (failed_) co_return fail(failed_);
    if (ended_ || buffer.size() == 0) co_return 0;
    for (;;) {
        if (zs_.avail_in == 0 && !outputPending_) {
            if (!encodedEnded_) {
                auto n = co_await encoded_->readSomeNow(asio::buffer(input_), trailer);
                if (!n) co_return failWith(n.error());
                if (!*n) co_return std::nullopt;
                encodedEnded_ = **n == 0;
                zs_.next_in = input_.data();
                zs_.avail_in = static_cast<uInt>(**n);
                continue;
            }
            if (inMember_) co_return failWith(decodeError("unexpected EOF"));
            ended_ = true;
            co_return 0;
        }
        // zlib counts in 32 bits; a larger buffer is filled in part.
        auto room = static_cast<uInt>(std::min<std::size_t>(buffer.size(), UINT32_MAX));
        zs_.next_out = static_cast<Bytef*>(buffer.data());
        zs_.avail_out = room;
        inMember_ = true;
        int rc = inflate(&zs_, Z_NO_FLUSH);
        std::size_t produced = room - zs_.avail_out;
        outputPending_ = zs_.avail_out == 0;
        if (rc == Z_STREAM_END) {
            // What follows may be another member, which decodes as more of
            // the same body.
            inflateReset(&zs_);
            inMember_ = false;
            outputPending_ = false;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            failed_ = decodeError(zs_.msg ? zs_.msg : "error " + std::to_string(rc));
            // What was decoded before the fault is handed on; the next read fails.
            if (produced == 0) co_return fail(failed_);
        }
        if (produced > 0) co_return produced;
    }
}

asio::awaitable<void> gzipBody::waitForData() {
    if (failed_ || ended_ || encodedEnded_ || zs_.avail_in > 0 || outputPending_) co_return;
    co_await encoded_->waitForData();
}

}  // namespace lib::http
