// The buffer a body or a stream is copied through, sized to what flows: it
// starts small and doubles each time a read fills it, up to a limit. Its
// room is taken for a read and given back once the bytes read are passed
// on, so a transfer holds memory only while bytes are in it: the caller
// waits for the source to have bytes (and the sink to take them) before it
// asks for room. A slow, stalled or idle transfer then holds nothing, and a
// fast one still moves in large reads.
#pragma once

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <vector>

namespace lib::http {

class copyBuffer {
public:
    static constexpr std::size_t initialSize = 4 * 1024;
    static constexpr std::size_t maximumSize = 16 * 1024;

    // Room for the next read.
    boost::asio::mutable_buffer space() {
        if (bytes_.empty()) bytes_.resize(size_);
        return boost::asio::buffer(bytes_);
    }
    const char* data() const { return bytes_.data(); }

    // After a read of `n` bytes, once they are passed on.
    void used(std::size_t n) {
        if (n == size_ && size_ < maximumSize) size_ *= 2;
        bytes_ = std::vector<char>();
    }
    // Whether it holds memory now.
    bool holding() const { return !bytes_.empty(); }

private:
    std::size_t size_ = initialSize;
    std::vector<char> bytes_;
};

}  // namespace lib::http
