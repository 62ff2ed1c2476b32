/*
 * Exercises the gzip decoder by feeding it encoded bodies built in memory and comparing the
 * decoded bytes, the error text, the trailer and the calls to wait. Fixtures compress text with
 * zlib itself, then cut, flip or extend the result to produce each fault. Two fake encoded bodies
 * stand in for the network: one hands out a list of pieces, the other generates a huge run of
 * zeros from one small chunk. Coroutines are driven to completion synchronously, so the tests read
 * as straight-line code. The last test samples the process heap while it decodes, to hold the
 * decoder to fixed memory.
 */
#include "lib/http/client/gzip_body.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime; g++ ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

namespace asio = boost::asio;
using lib::http::bodyReader;
using lib::http::Fields;
using lib::http::gzipBody;

// Drives a coroutine on an io_context of its own and returns its result. The operation has to
// finish by returning a value: only then is `out` filled for the last line to unwrap. Since run()
// comes back before this function does, the operation may refer to the caller's locals.
template <class T>
T runToEnd(asio::awaitable<T> op) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out = co_await std::move(op); }, asio::detached);
    io.run();
    return std::move(*out);
}

// The same for a coroutine without a result: it returns once the io_context has no work left.
void runToEnd(asio::awaitable<void> op) {
    asio::io_context io;
    asio::co_spawn(io, std::move(op), asio::detached);
    io.run();
}

// Bytes compressed with zlib; `windowBits` 31 frames them as one gzip member.
std::string deflated(std::string_view data, int windowBits, int flush = Z_FINISH) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    // The output must take everything in the single deflate call below, as there is no loop to
    // continue it; deflateBound alone reckons with Z_FINISH, and a full flush adds a marker.
    std::string out(deflateBound(&zs, data.size()) + 64, '\0');
    // zlib declares its input pointer non-const, but deflate only reads through it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // Success differs by flush mode (Z_STREAM_END for Z_FINISH, Z_OK for a full flush), so only
    // the outright misuse code aborts.
    if (deflate(&zs, flush) == Z_STREAM_ERROR) std::abort();
    // Cut, not resized: only a shorter string can come of it.
    out.erase(out.size() - zs.avail_out);
    deflateEnd(&zs);
    return out;
}

std::string gzipOf(std::string_view data) { return deflated(data, 31); }

// An encoded body held in memory, handed out in the given pieces and then
// ended with a trailer, or with a failure.
class memoryBody : public bodyReader {
public:
    explicit memoryBody(std::vector<std::string> pieces, Fields trailer = {}, lib::Error failure = nullptr)
        : pieces_(std::move(pieces)), trailer_(std::move(trailer)), failure_(std::move(failure)) {}

    // Answers at once with bytes, 0 or the failure, never with "none". Empty pieces are skipped
    // because a count of 0 would read as the end of the body. A piece larger than the buffer goes
    // out over several reads, its front erased each time.
    asio::awaitable<lib::Result<std::optional<std::size_t>>> readSomeNow(asio::mutable_buffer buffer,
                                                                         Fields& trailer) override {
        while (next_ < pieces_.size() && pieces_[next_].empty()) ++next_;
        if (next_ == pieces_.size()) {
            // A failure takes the place of the end, so the trailer is then left untouched; later
            // reads come here again and fail the same way.
            if (failure_) co_return lib::fail(failure_);
            trailer = trailer_;
            co_return 0;
        }
        auto& piece = pieces_[next_];
        std::size_t n = asio::buffer_copy(buffer, asio::buffer(piece));
        piece.erase(0, n);
        co_return n;
    }

    asio::awaitable<void> waitForData() override {
        ++*waits;
        co_return;
    }

    // Shared, so that a test can keep the counter after the body itself has moved into the
    // decoder.
    std::shared_ptr<int> waits = std::make_shared<int>(0);

private:
    std::vector<std::string> pieces_;
    std::size_t next_ = 0;
    Fields trailer_;
    lib::Error failure_;
};

// The body is kept beside an error, which lets a test check what was handed on before the fault.
struct decoded {
    std::string body;
    std::string error;  // "" when the body decoded to its end
};

decoded decodeAll(std::unique_ptr<bodyReader> encoded, std::size_t readSize, Fields& trailer) {
    gzipBody body(std::move(encoded));
    // The coroutine uses the captures of this temporary closure, which lives until the end of the
    // full expression; runToEnd finishes the coroutine within it.
    return runToEnd([&]() -> asio::awaitable<decoded> {
        decoded out;
        std::string buffer(readSize, '\0');
        for (;;) {
            auto n = co_await body.readSome(asio::buffer(buffer), trailer);
            if (!n) {
                out.error = lib::errorText(n.error());
                co_return out;
            }
            if (*n == 0) co_return out;
            out.body.append(buffer, 0, *n);
        }
    }());
}

decoded decodePieces(std::vector<std::string> pieces, std::size_t readSize) {
    Fields trailer;
    return decodeAll(std::make_unique<memoryBody>(std::move(pieces)), readSize, trailer);
}

// Flips the lowest bit of the byte `fromEnd` places from the end, where 1 is the last byte; it
// must lie between 1 and the size. A gzip member ends with a 4-byte checksum and a 4-byte length,
// so 8 hits the checksum and 4 the length.
std::string flipped(std::string s, std::size_t fromEnd) {
    s[s.size() - fromEnd] ^= 0x01;
    return s;
}

TEST(GzipBody, DecodesWhateverWayTheInputIsSplit) {
    std::string text = "hello, gzip; hello, gzip; hello, gzip; the end\n";
    std::string binary;
    // 251 is prime, so the values run through all of 0 to 250 before they repeat, bytes above 127
    // included.
    for (int i = 0; i < 5000; ++i) binary += static_cast<char>((i * 7919) % 251);
    std::string member = gzipOf(text);
    struct row {
        const char* name;
        std::string encoded;
        std::string body;
        std::string error;
        bool startOnly = false;
    };
    // The cuts follow the member's layout: a 10-byte header, the compressed data, then 8 bytes of
    // checksum and length. Dropping 6 bytes leaves half the checksum, so all the text decodes
    // before the end is missed. In "corrupt data" the first byte after the header is 0xff, whose
    // block type bits are the reserved value 3. After a complete member the decoder expects
    // another gzip header, which is why trailing bytes fail as a bad header.
    const row rows[] = {
        {"one member", member, text, ""},
        {"one larger member", gzipOf(binary), binary, ""},
        {"several members", gzipOf("hello, ") + gzipOf("") + gzipOf("world"), "hello, world", ""},
        {"empty body", "", "", ""},
        {"empty member", gzipOf(""), "", ""},
        {"truncated in the data", member.substr(0, member.size() / 2), text, "decode gzip body: unexpected EOF", true},
        {"truncated in the checksum", member.substr(0, member.size() - 6), text, "decode gzip body: unexpected EOF"},
        {"truncated in the header", member.substr(0, 5), "", "decode gzip body: unexpected EOF"},
        {"truncated second member", member + member.substr(0, 3), text, "decode gzip body: unexpected EOF"},
        {"corrupt header", "\x1f\x8c" + member.substr(2), "", "decode gzip body: incorrect header check"},
        {"a zlib stream, not gzip", deflated(text, 15), "", "decode gzip body: incorrect header check"},
        {"corrupt data", member.substr(0, 10) + std::string(20, '\xff') + member.substr(30), "",
         "decode gzip body: invalid block type"},
        {"bad checksum", flipped(member, 8), text, "decode gzip body: incorrect data check"},
        {"bad length", flipped(member, 4), text, "decode gzip body: incorrect length check"},
        {"garbage after a member", member + "<html>", text, "decode gzip body: incorrect header check"},
        {"zeros after a member", member + std::string(8, '\0'), text, "decode gzip body: incorrect header check"},
    };
    for (const auto& r : rows) {
        // Each input goes in whole, byte by byte, and cut in two at every inner position: N bytes
        // (N at least 1) give N + 1 splits. The empty body gives two, one empty piece and no piece
        // at all.
        std::vector<std::vector<std::string>> splits = {{r.encoded}};
        std::vector<std::string> bytes;
        for (char c : r.encoded) bytes.emplace_back(1, c);
        splits.push_back(bytes);
        for (std::size_t at = 1; at < r.encoded.size(); ++at) {
            splits.push_back({r.encoded.substr(0, at), r.encoded.substr(at)});
        }
        // One-byte reads fill the buffer on each decoded byte, so output keeps pending inside
        // zlib; 64 KiB is more than any row's body and is never filled.
        for (std::size_t readSize : {std::size_t{1}, std::size_t{7}, std::size_t{64 * 1024}}) {
            for (std::size_t i = 0; i < splits.size(); ++i) {
                auto got = decodePieces(splits[i], readSize);
                // Where the row cannot tell how much of its body decodes
                // before the fault, any start of it will do.
                std::string expected = r.startOnly ? r.body.substr(0, got.body.size()) : r.body;
                ASSERT_EQ(got.error, r.error) << r.name << ", split " << i << ", reads of " << readSize;
                // For a start-only row, substr stops at the end of the row's text, so output that
                // runs past it still fails here.
                ASSERT_EQ(got.body, expected) << r.name << ", split " << i << ", reads of " << readSize;
            }
        }
    }
}

TEST(GzipBody, PassesOnTheTrailerAndTheEncodedBodysFailure) {
    Fields sent;
    sent.set("X-Checksum", "abc");
    Fields trailer;
    auto got = decodeAll(std::make_unique<memoryBody>(std::vector<std::string>{gzipOf("data")}, sent), 4096, trailer);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.body, "data");
    EXPECT_EQ(lib::http::firstValue(trailer, "X-Checksum"), "abc");

    std::string member = gzipOf("data");
    // Twelve bytes end just inside the data. The source's own error must come through, not the
    // "unexpected EOF" that a plain end at this point would give.
    auto broken = std::make_unique<memoryBody>(std::vector<std::string>{member.substr(0, 12)}, Fields{},
                                               lib::newError("read response body: connection reset by peer"));
    got = decodeAll(std::move(broken), 4096, trailer);
    EXPECT_EQ(got.error, "read response body: connection reset by peer");
}

TEST(GzipBody, AFailureStaysAFailure) {
    gzipBody body(std::make_unique<memoryBody>(std::vector<std::string>{"not gzip at all"}));
    Fields trailer;
    char buffer[64];
    // From the second read on, the answer is the error the decoder stored, returned before it
    // looks at its input.
    for (int read = 0; read < 3; ++read) {
        auto n = runToEnd(body.readSome(asio::buffer(buffer), trailer));
        ASSERT_FALSE(n.has_value()) << "read " << read;
        EXPECT_EQ(lib::errorText(n.error()), "decode gzip body: incorrect header check");
    }
}

// Waiting for data must not wait on the connection while decoded output or
// unread input is already at hand, or a reader would stall on bytes it holds.
TEST(GzipBody, WaitsOnTheEncodedBodyOnlyWhenNothingIsAtHand) {
    std::string text(100, 'a');
    std::string member = gzipOf(text);
    auto encoded = std::make_unique<memoryBody>(std::vector<std::string>{member.substr(0, 20), member.substr(20)});
    // Taken before the move below, after which the body is out of reach.
    auto waits = encoded->waits;
    gzipBody body(std::move(encoded));
    Fields trailer;
    char one;

    runToEnd(body.waitForData());
    EXPECT_EQ(*waits, 1) << "nothing read yet";
    // One byte out: the rest of the output is pending inside zlib.
    auto n = runToEnd(body.readSome(asio::buffer(&one, 1), trailer));
    ASSERT_EQ(n.value_or(0), 1u);
    runToEnd(body.waitForData());
    EXPECT_EQ(*waits, 1) << "output pending";

    std::string rest(200, '\0');
    // Counts the byte already read above.
    std::size_t total = 1;
    for (;;) {
        auto got = runToEnd(body.readSome(asio::buffer(rest), trailer));
        ASSERT_TRUE(got.has_value());
        if (*got == 0) break;
        total += *got;
    }
    EXPECT_EQ(total, text.size());
    runToEnd(body.waitForData());
    EXPECT_EQ(*waits, 1) << "body ended";
}

// A gzip member of `megabytes` MiB of zeros, made from one compressed MiB
// repeated: a full flush makes each repetition independent of the last, so
// the fixture itself stays small whatever size it stands for.
class zeroBomb : public bodyReader {
public:
    // Prepares the three parts of the stream: the header in `pending_`, the repeatable chunk, and
    // the tail in `end_`.
    explicit zeroBomb(std::size_t megabytes) : left_(megabytes) {
        std::string mib(1 << 20, '\0');
        // Negative window bits give raw deflate without header or checksum, and the flush ends on
        // a byte boundary in a block not marked final, so copies can be joined end to end.
        chunk_ = deflated(mib, -15, Z_FULL_FLUSH);
        uLong crcMib = crc32(0, reinterpret_cast<const Bytef*>(mib.data()), static_cast<uInt>(mib.size()));
        uLong crc = crc32(0, nullptr, 0);
        // Derives the checksum of the joined data from the checksums of its parts and the length
        // of the second, so the full output never has to exist.
        for (std::size_t i = 0; i < megabytes; ++i) crc = crc32_combine(crc, crcMib, static_cast<z_off_t>(mib.size()));
        // gzip stores the length modulo 2^32: 1024 MiB gives 0x40000000, written below lowest byte
        // first as 00 00 00 40.
        auto size = static_cast<std::uint32_t>(megabytes << 20);
        // The gzip header, then an empty final block and the trailer.
        pending_ = std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
        for (int i = 0; i < 4; ++i) end_ += static_cast<char>((crc >> (8 * i)) & 0xff);
        for (int i = 0; i < 4; ++i) end_ += static_cast<char>((size >> (8 * i)) & 0xff);
        end_ = std::string("\x03\x00", 2) + end_;
    }

    // Hands out the header, the chunk `left_` times, then the tail. Once all are spent, the copy
    // from an empty string yields 0, which is the end of the body.
    asio::awaitable<lib::Result<std::optional<std::size_t>>> readSomeNow(asio::mutable_buffer buffer, Fields&) override {
        if (pending_.empty() && left_ > 0) {
            pending_ = chunk_;
            --left_;
        } else if (pending_.empty() && !end_.empty()) {
            pending_ = std::move(end_);
            // A moved-from string has unspecified contents; clearing it ensures the tail goes out
            // once.
            end_.clear();
        }
        std::size_t n = asio::buffer_copy(buffer, asio::buffer(pending_));
        pending_.erase(0, n);
        co_return n;
    }
    asio::awaitable<void> waitForData() override { co_return; }

    std::size_t compressedChunk() const { return chunk_.size(); }

private:
    std::string chunk_, pending_, end_;
    std::size_t left_;
};

// Bytes now allocated in the whole process. AddressSanitizer brings its own allocator, so glibc's
// figures would miss them; without it, large blocks mapped directly (hblkhd) are added to those in
// the arenas.
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    auto m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

TEST(GzipBody, ABombDecodesThroughAFixedBufferWithoutMemoryGrowing) {
    constexpr std::size_t megabytes = 1024;
    auto bomb = std::make_unique<zeroBomb>(megabytes);
    ASSERT_LT(bomb->compressedChunk(), 2048u) << "the fixture should expand a thousandfold";
    gzipBody body(std::move(bomb));
    Fields trailer;
    std::vector<char> buffer(64 * 1024);
    std::size_t total = 0;
    std::size_t baseline = 0;
    std::size_t peak = 0;
    runToEnd([&]() -> asio::awaitable<void> {
        for (;;) {
            auto n = co_await body.readSome(asio::buffer(buffer), trailer);
            if (!n) {
                // ASSERT macros use a plain `return`, which a coroutine does not allow, so the
                // failure is recorded and the coroutine left by hand.
                ADD_FAILURE() << lib::errorText(n.error());
                co_return;
            }
            if (*n == 0) co_return;
            total += *n;
            // From the first MiB on, zlib's window and state are in place.
            if (total >= (1 << 20) && baseline == 0) baseline = heapInUse();
            // True for the read that reaches or crosses a multiple of 16 MiB: a read of 4096 bytes
            // that brings the total to 16 MiB + 1000 leaves 1000, below 4096. That makes 64
            // samples over the 1024 MiB.
            if (total % (16 << 20) < *n) peak = std::max(peak, heapInUse());
        }
    }());
    // The full total also proves that the peak was sampled; without samples it would stay 0 and
    // pass the last check.
    EXPECT_EQ(total, megabytes << 20);
    EXPECT_GT(baseline, 0u);
    EXPECT_LT(peak, baseline + 64 * 1024) << "the heap grew while the bomb expanded";
}

}  // namespace
