// The buffer a body or a stream is copied through, sized to what flows: it
// starts small and doubles each time a read fills it, up to a limit, and is
// never zero-filled. Its memory is held only while bytes move: a copy that
// waits with its room taken gives it back with used() after each piece;
// one that reads only what is there keeps it with filled() while the
// transfer flows and gives it back with release() before it waits, for the
// source to bring bytes or the sink to take them. A slow, stalled or idle
// transfer then holds nothing, and a fast one moves in large reads.
#pragma once

#include <boost/asio/buffer.hpp>
#include <algorithm>
#include <cstddef>
#include <memory>

namespace lib::http {

class copyBuffer {
public:
    // A copy that waits for its source inside its read, holding the room.
    static constexpr std::size_t waitedInitial = 4 * 1024, waitedMaximum = 16 * 1024;
    // A bulk copy that reads only what is there.
    static constexpr std::size_t bulkInitial = 16 * 1024, bulkMaximum = 256 * 1024;

    // A read fills the buffer once the room it leaves is less than
    // `leastRead`, the least the copy reads at a time: one that reads whole
    // TLS records or HTTP/2 frames seldom lands on its last byte.
    copyBuffer(std::size_t initial, std::size_t maximum, std::size_t leastRead = 1)
        : initial_(initial), maximum_(maximum), leastRead_(leastRead), size_(initial) {}

    // Room for the next read, at most `limit` bytes.
    boost::asio::mutable_buffer space(std::size_t limit = static_cast<std::size_t>(-1)) {
        if (!bytes_) bytes_ = std::make_unique_for_overwrite<char[]>(size_);
        return boost::asio::buffer(bytes_.get(), std::min(size_, limit));
    }
    const char* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }

    // After a read of `n` bytes, once they are passed on: the next read gets
    // twice the room if this one filled it.
    void filled(std::size_t n) {
        if (size_ - n < leastRead_ && size_ < maximum_) {
            size_ = std::min(size_ * 2, maximum_);
            bytes_.reset();
        }
    }
    // As filled(), and the memory goes back until the next read.
    void used(std::size_t n) {
        filled(n);
        bytes_.reset();
    }
    // Before a wait: the memory goes back, and the next read starts small.
    void release() {
        bytes_.reset();
        size_ = initial_;
    }
    // Whether it holds memory now.
    bool holding() const { return bytes_ != nullptr; }

private:
    std::size_t initial_, maximum_, leastRead_, size_;
    std::unique_ptr<char[]> bytes_;
};

}  // namespace lib::http
