// nghttp2's memory for one session. Small blocks come from the heap. Large
// ones are mapped on their own, where pages never written cost nothing:
// above all the frame buffer of about 16 KiB that a session takes when it is
// made and keeps, of which nghttp2 seldom writes past the first page
// (settings, a request's headers, window updates). Once nghttp2 has nothing
// left to send, the frame buffer's bytes are spent, and its pages are given
// back, so that a connection that waits (a stalled download) holds none of
// it.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <vector>

namespace lib::http {

class h2Memory {
public:
    h2Memory();
    h2Memory(const h2Memory&) = delete;
    h2Memory& operator=(const h2Memory&) = delete;

    // What the session is made with; it refers to this object, which
    // outlives the session. Until sessionMade, a block of the frame
    // buffer's size is the session's frame buffer.
    nghttp2_mem* allocator() { return &allocator_; }
    void sessionMade() { making_ = false; }

    // Drops the frame buffer's pages; for when nghttp2 has nothing queued,
    // as it packs every frame afresh.
    void releaseFrameBuffer() const;
    // Bytes of the frame buffer in memory now (for tests).
    std::size_t frameBufferResident() const;

private:
    struct mappedBlock {
        void* data;
        std::size_t size;
    };

    void* allocate(std::size_t size);
    void* allocateZeroed(std::size_t count, std::size_t size);
    void* reallocate(void* data, std::size_t size);
    void free(void* data);
    // The mapped block that starts at `data`, or none.
    std::vector<mappedBlock>::iterator mappedAt(void* data);

    nghttp2_mem allocator_;
    std::vector<mappedBlock> mapped_;
    bool making_ = true;
    // The session's frame buffer, one of mapped_, or none.
    void* frameBuffer_ = nullptr;
};

}  // namespace lib::http
