// The buffer a body or a stream is copied through, sized to what flows: it
// starts small and doubles each time a read fills it, up to a limit. A slow
// transfer (a download trickling to a phone) then holds a few kilobytes
// while it waits, and a fast one still moves in large reads.
#pragma once

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <vector>

namespace lib::http {

class copyBuffer {
public:
    static constexpr std::size_t initialSize = 4 * 1024;
    static constexpr std::size_t maximumSize = 64 * 1024;

    // Room for the next read.
    boost::asio::mutable_buffer space() { return boost::asio::buffer(bytes_); }
    const char* data() const { return bytes_.data(); }

    // After a read of `n` bytes, once they are passed on.
    void used(std::size_t n) {
        if (n == bytes_.size() && bytes_.size() < maximumSize) bytes_ = std::vector<char>(2 * bytes_.size());
    }

private:
    std::vector<char> bytes_ = std::vector<char>(initialSize);
};

}  // namespace lib::http
