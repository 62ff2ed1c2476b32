// One UDP frame read from a real stream socket that holds the input and
// then ends. The first two input bytes choose the size of the caller's
// buffer, which is allocated to the byte so that a write past it is caught.
// A frame is read whole or not at all, and never past its end; one too big
// for the buffer is skipped whole.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/relay/udp_bind_conn.h"
#include "tests/fuzz/stream_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t bufferSize = static_cast<std::size_t>(data[0] << 8 | data[1]);
    data += 2;
    size -= 2;
    if (size > relay::udpFrameHeaderSize + 65535 + 64) return 0;
    static boost::asio::io_context io;
    auto stream = fuzz::streamHolding(io, data, size);
    std::vector<std::uint8_t> buffer(bufferSize);
    auto frame = fuzz::runToEnd(io, relay::udpReadFrom(stream, buffer));
    std::size_t consumed = size - fuzz::unread(stream);
    std::size_t length = size >= 2 ? static_cast<std::size_t>(data[0] << 8 | data[1]) : 0;
    bool whole = size >= relay::udpFrameHeaderSize + length;
    if (frame) {
        if (frame->n != length || length > bufferSize) std::abort();
        if (consumed != relay::udpFrameHeaderSize + length) std::abort();
    } else if (frame.error() == relay::shortBufferError() && bufferSize >= relay::udpFrameHeaderSize) {
        if (length <= bufferSize || !whole || consumed != relay::udpFrameHeaderSize + length) std::abort();
    }
    return 0;
}
