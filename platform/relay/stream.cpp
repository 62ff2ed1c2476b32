/*
 * Turns the outcome of whole reads and writes on a relay stream into error values. Success is
 * null, an ended stream gives one of two shared EOF values, and other failures carry the system
 * error. Timeouts have their own type, so isTimeout looks for that type and not for a text.
 */
#include "platform/relay/stream.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "lib/http/io.h"

namespace relay {
namespace asio = boost::asio;
using lib::http::useTuple;

namespace {

class timeoutErrorValue final : public lib::errorValue {
public:
    explicit timeoutErrorValue(lib::Error cause) : cause_(std::move(cause)) {}
    std::string text() const override { return "i/o timeout"; }
    lib::Error cause() const override { return cause_; }

private:
    lib::Error cause_;
};

}  // namespace

lib::Error timeoutError(lib::Error cause) { return std::make_shared<timeoutErrorValue>(std::move(cause)); }

bool isTimeout(const lib::Error& err) { return lib::errorAs<timeoutErrorValue>(err) != nullptr; }

const lib::Error& eofError() {
    static const lib::Error err = lib::newError("EOF");
    return err;
}

const lib::Error& unexpectedEOFError() {
    static const lib::Error err = lib::newError("unexpected EOF");
    return err;
}

asio::awaitable<lib::Error> readFull(asio::ip::tcp::socket& stream, asio::mutable_buffer buffer) {
    auto [ec, n] = co_await asio::async_read(stream, buffer, useTuple);
    if (!ec) co_return nullptr;
    // If the stream ends during a 4-byte read, 0 bytes taken gives "EOF" and 3 give "unexpected
    // EOF".
    if (ec == asio::error::eof) co_return n == 0 ? eofError() : unexpectedEOFError();
    co_return lib::systemError(ec);
}

asio::awaitable<lib::Error> writeAll(asio::ip::tcp::socket& stream, std::span<const asio::const_buffer> buffers) {
    auto [ec, n] = co_await asio::async_write(stream, buffers, useTuple);
    co_return ec ? lib::systemError(ec) : nullptr;
}

asio::awaitable<lib::Error> writeAll(asio::ip::tcp::socket& stream, asio::const_buffer buffer) {
    // The span points at this coroutine's own copy of buffer, which lives until the inner write is
    // done.
    co_return co_await writeAll(stream, std::span<const asio::const_buffer>(&buffer, 1));
}

}  // namespace relay
