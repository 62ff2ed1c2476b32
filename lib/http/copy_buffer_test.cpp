#include "lib/http/copy_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using lib::http::copyBuffer;
constexpr std::size_t k = 1024;

// The room offered for each read, given how much each read before it found;
// a read of 0 stands for a wait, before which the buffer is released.
std::vector<std::size_t> roomOffered(copyBuffer b, const std::vector<std::size_t>& reads, bool bulk) {
    std::vector<std::size_t> room;
    for (std::size_t n : reads) {
        room.push_back(b.space().size());
        if (!bulk) {
            b.used(n);
        } else if (n == 0) {
            b.release();
        } else {
            b.filled(n);
        }
    }
    return room;
}

TEST(CopyBuffer, GrowsWhileReadsFillIt) {
    struct row {
        const char* name;
        bool bulk;
        std::vector<std::size_t> reads, room;
    };
    const row rows[] = {
        {"fast source", false, {4 * k, 8 * k, 16 * k, 16 * k}, {4 * k, 8 * k, 16 * k, 16 * k}},
        {"slow source", false, {100, 3 * k, 1}, {4 * k, 4 * k, 4 * k}},
        {"fast, then a pause", false, {4 * k, 8 * k, 10, 16 * k}, {4 * k, 8 * k, 16 * k, 16 * k}},
        {"bulk, flowing", true, {16 * k, 32 * k, 64 * k, 128 * k, 256 * k, 256 * k},
         {16 * k, 32 * k, 64 * k, 128 * k, 256 * k, 256 * k}},
        {"bulk, a wait starts it small again", true, {16 * k, 32 * k, 0, 16 * k}, {16 * k, 32 * k, 64 * k, 16 * k}},
        {"bulk, short reads keep its size", true, {16 * k, 100, 32 * k}, {16 * k, 32 * k, 32 * k}},
        // Records and frames carry a little less than the room's powers of two.
        {"bulk, reads that leave less than a record fill it", true, {16 * k - 18, 32 * k - 36, 63 * k, 112 * k},
         {16 * k, 32 * k, 64 * k, 128 * k}},
        {"bulk, a read that leaves a whole record does not", true, {16 * k, 16 * k, 32 * k}, {16 * k, 32 * k, 32 * k}},
    };
    for (const auto& r : rows) {
        copyBuffer b = r.bulk ? copyBuffer(copyBuffer::bulkInitial, copyBuffer::bulkMaximum, 16 * k)
                              : copyBuffer(copyBuffer::waitedInitial, copyBuffer::waitedMaximum);
        EXPECT_EQ(roomOffered(std::move(b), r.reads, r.bulk), r.room) << r.name;
    }
}

TEST(CopyBuffer, HoldsMemoryOnlyWhileBytesMove) {
    copyBuffer waited(copyBuffer::waitedInitial, copyBuffer::waitedMaximum);
    EXPECT_FALSE(waited.holding());
    static_cast<char*>(waited.space().data())[0] = 'x';
    EXPECT_TRUE(waited.holding());
    EXPECT_EQ(waited.data()[0], 'x');
    waited.used(1);
    EXPECT_FALSE(waited.holding());

    // A bulk copy keeps the same memory from read to read while it flows,
    // and gives it back before a wait.
    copyBuffer bulk(copyBuffer::bulkInitial, copyBuffer::bulkMaximum);
    void* first = bulk.space().data();
    bulk.filled(100);
    EXPECT_EQ(bulk.space().data(), first);
    EXPECT_EQ(bulk.space(500).size(), 500u);
    bulk.release();
    EXPECT_FALSE(bulk.holding());
}

}  // namespace
