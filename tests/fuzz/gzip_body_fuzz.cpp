// The decoder of gzip-encoded answer bodies. The input's first two bytes
// choose the size of the pieces the encoded body arrives in and of the reads
// that take the decoded body; the rest is the encoded body. However it is
// cut, the body must decode to what one read of the whole gives: the same
// bytes and the same failure.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/http/client/gzip_body.h"
#include "tests/fuzz/stream_input.h"

namespace {

namespace asio = boost::asio;

// A decoded body larger than this is cut short: a small input may expand a
// thousandfold, which costs time and shows nothing new.
constexpr std::size_t decodedLimit = 8 << 10;

class piecewiseBody : public lib::http::bodyReader {
public:
    piecewiseBody(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}

    asio::awaitable<lib::Result<std::optional<std::size_t>>> readSomeNow(asio::mutable_buffer buffer,
                                                                         lib::http::Fields&) override {
        auto n = asio::buffer_copy(buffer, asio::buffer(data_.substr(0, piece_)));
        data_.remove_prefix(n);
        co_return n;
    }
    asio::awaitable<void> waitForData() override { co_return; }

private:
    std::string_view data_;
    std::size_t piece_;
};

struct outcome {
    std::string body;
    std::string error;
    bool operator==(const outcome&) const = default;
};

asio::awaitable<outcome> readAll(lib::http::gzipBody& body, std::size_t readSize) {
    outcome out;
    std::string buffer(readSize, '\0');
    lib::http::Fields trailer;
    while (out.body.size() < decodedLimit) {
        auto n = co_await body.readSome(asio::buffer(buffer), trailer);
        if (!n) {
            out.error = lib::errorText(n.error());
            break;
        }
        if (*n == 0) break;
        out.body.append(buffer, 0, *n);
    }
    if (out.body.size() > decodedLimit) out.body.resize(decodedLimit);
    if (out.body.size() == decodedLimit) out.error.clear();
    co_return out;
}

outcome decode(std::string_view encoded, std::size_t piece, std::size_t readSize) {
    static asio::io_context io;
    lib::http::gzipBody body(std::make_unique<piecewiseBody>(encoded, piece));
    return fuzz::runToEnd(io, readAll(body, readSize));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t piece = 1 + data[0] % 64;
    std::size_t readSize = 1 + data[1] * 17;
    std::string_view encoded(reinterpret_cast<const char*>(data + 2), size - 2);
    if (decode(encoded, piece, readSize) != decode(encoded, encoded.size() + 1, 64 * 1024)) std::abort();
    return 0;
}
