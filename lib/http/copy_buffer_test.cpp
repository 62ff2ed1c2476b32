/*
 * Checks how copyBuffer sizes its room and when it holds memory, replaying reads as plain byte
 * counts without a real source or sink.
 */
#include "lib/http/copy_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using lib::http::copyBuffer;

// The room offered for each read, given how much each read before it found.
std::vector<std::size_t> roomOffered(const std::vector<std::size_t>& reads) {
    copyBuffer b;
    std::vector<std::size_t> room;
    for (std::size_t n : reads) {
        // The room is measured before used() is told of the read, since used() sets the size of
        // the next one.
        room.push_back(b.space().size());
        b.used(n);
    }
    return room;
}

TEST(CopyBuffer, GrowsWhileReadsFillItAndGivesItsRoomBackWhenDrained) {
    const std::size_t k = 1024;
    struct row {
        const char* name;
        std::vector<std::size_t> reads, room;
    };
    // A short read never shrinks the room: after 4k and 8k reads fill it, a read of 10 bytes
    // leaves it at 16k, which is also the limit.
    const row rows[] = {
        {"fast source", {4 * k, 8 * k, 16 * k, 16 * k}, {4 * k, 8 * k, 16 * k, 16 * k}},
        {"slow source", {100, 3 * k, 1}, {4 * k, 4 * k, 4 * k}},
        {"fast, then a pause", {4 * k, 8 * k, 10, 16 * k}, {4 * k, 8 * k, 16 * k, 16 * k}},
    };
    for (const auto& r : rows) EXPECT_EQ(roomOffered(r.reads), r.room) << r.name;
}

TEST(CopyBuffer, HoldsMemoryOnlyFromReadToPassingOn) {
    // Full reads, which grow it, as well as short ones.
    for (std::size_t n : {std::size_t{1}, copyBuffer::initialSize}) {
        copyBuffer b;
        EXPECT_FALSE(b.holding());
        auto room = b.space();
        EXPECT_TRUE(b.holding());
        static_cast<char*>(room.data())[0] = 'x';
        EXPECT_EQ(b.data()[0], 'x');
        b.used(n);
        // The memory goes even after a read that doubled the size.
        EXPECT_FALSE(b.holding()) << n;
    }
}

}  // namespace
