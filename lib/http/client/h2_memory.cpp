/*
 * Serves nghttp2's allocation calls for one session: from the heap below 16 KiB, from separate
 * anonymous mappings at or above it. mapped_ records the mappings, and free and reallocate look a
 * pointer up there to tell which kind it is. The block recognised as the frame buffer while the
 * session is made can have its pages dropped and still be written again.
 */
#include "lib/http/client/h2_memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace lib::http {

namespace {

constexpr std::size_t mappedBlockSize = 16 * 1024;
// A frame's header, a padding length and the largest payload a peer may
// send before it raises the limit. A block of another size is never taken
// for the frame buffer, whatever nghttp2 makes first.
constexpr std::size_t frameBufferSize = 9 + 1 + 16384;

h2Memory& memoryOf(void* user) { return *static_cast<h2Memory*>(user); }

}  // namespace

h2Memory::h2Memory()
    : allocator_{this,
                 [](std::size_t size, void* user) { return memoryOf(user).allocate(size); },
                 [](void* data, void* user) { memoryOf(user).free(data); },
                 [](std::size_t count, std::size_t size, void* user) { return memoryOf(user).allocateZeroed(count, size); },
                 [](void* data, std::size_t size, void* user) { return memoryOf(user).reallocate(data, size); }} {}

void* h2Memory::allocate(std::size_t size) {
    if (size < mappedBlockSize) return std::malloc(size);
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) return nullptr;
    // nghttp2 is C code, so no exception may pass through it. A mapping left out of mapped_ would
    // later be handed to std::free.
    try {
        mapped_.push_back({data, size});
    } catch (...) {
        munmap(data, size);
        return nullptr;
    }
    if (making_ && size == frameBufferSize && !frameBuffer_) frameBuffer_ = data;
    return data;
}

void* h2Memory::allocateZeroed(std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    // Mapped pages come zeroed.
    if (count * size >= mappedBlockSize) return allocate(count * size);
    return std::calloc(count, size);
}

void* h2Memory::reallocate(void* data, std::size_t size) {
    if (!data) return allocate(size);
    auto block = mappedAt(data);
    bool mapped = block != mapped_.end();
    if (!mapped && size < mappedBlockSize) return std::realloc(data, size);
    // The size is read before allocate, whose push_back may move mapped_ and leave `block`
    // dangling; free looks the block up again for the same reason. A heap block reports its usable
    // size, at least what was asked for, so the copy loses nothing.
    std::size_t old = mapped ? block->size : malloc_usable_size(data);
    void* moved = allocate(size);
    if (!moved) return nullptr;
    std::memcpy(moved, data, std::min(size, old));
    free(data);
    return moved;
}

void h2Memory::free(void* data) {
    if (!data) return;
    auto block = mappedAt(data);
    if (block == mapped_.end()) {
        std::free(data);
        return;
    }
    // Otherwise releaseFrameBuffer would advise an address that is no longer mapped.
    if (block->data == frameBuffer_) frameBuffer_ = nullptr;
    munmap(block->data, block->size);
    mapped_.erase(block);
}

std::vector<h2Memory::mappedBlock>::iterator h2Memory::mappedAt(void* data) {
    return std::find_if(mapped_.begin(), mapped_.end(), [data](const mappedBlock& b) { return b.data == data; });
}

void h2Memory::releaseFrameBuffer() const {
    if (frameBuffer_) madvise(frameBuffer_, frameBufferSize, MADV_DONTNEED);
}

std::size_t h2Memory::frameBufferResident() const {
    if (!frameBuffer_) return 0;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounded up to whole pages: 16394 bytes in 4096-byte pages need 5 entries, and a fully
    // resident buffer counts as 20480.
    std::vector<unsigned char> resident((frameBufferSize + page - 1) / page);
    if (mincore(frameBuffer_, frameBufferSize, resident.data()) != 0) return 0;
    return page * static_cast<std::size_t>(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }));
}

}  // namespace lib::http
