/*
 * Checks h2Memory both under a real nghttp2 session and through its bare callbacks. The first test
 * packs requests and a ping in a client session, collects the bytes with drain, drops the frame
 * buffer's pages between two rounds, then has serve feed everything to a server session whose
 * callbacks list what arrived. The second moves one block between heap and mappings through
 * realloc and checks its contents, then checks zeroed memory.
 */
#include "lib/http/client/h2_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using lib::http::h2Memory;

// Collects what the session has queued, up to the 0 that means nothing is left, which is the state
// releaseFrameBuffer needs. Each chunk is copied at once, as nghttp2 keeps it valid only until the
// next send call.
std::string drain(nghttp2_session* session) {
    std::string out;
    const std::uint8_t* data = nullptr;
    while (auto n = nghttp2_session_mem_send(session, &data)) {
        EXPECT_GT(n, 0);
        // An error is negative and would become a huge length in the cast below.
        if (n < 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    return out;
}

// Points into the two strings, which must live until the submit call returns; without a NO_COPY
// flag nghttp2 makes its own copies there. The casts are for nghttp2_nv's non-const pointers.
nghttp2_nv field(const std::string& name, const std::string& value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

// What a server session made of the client's bytes.
struct received {
    std::vector<std::string> fields;  // "stream name: value"
    std::vector<std::string> pings;
};

// Takes the whole connection from its preface on: header compression keeps state across requests,
// so a later request cannot be decoded without the bytes before it.
received serve(const std::string& bytes) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                      const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* user) {
            // 12000 times 'v' is listed as "12000 x v"; a single differing byte, such as a zero
            // from a dropped page, makes it "12000 x ?".
            std::string v(reinterpret_cast<const char*>(value), valueLength);
            // Long values as their length and what they repeat, if they do.
            if (v.size() > 40) v = std::to_string(v.size()) + " x " + (v == std::string(v.size(), v[0]) ? v.substr(0, 1) : "?");
            static_cast<received*>(user)->fields.push_back(std::to_string(frame->hd.stream_id) + " " +
                                                           std::string(reinterpret_cast<const char*>(name), nameLength) +
                                                           ": " + v);
            return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
            if (frame->hd.type == NGHTTP2_PING && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
                static_cast<received*>(user)->pings.emplace_back(reinterpret_cast<const char*>(frame->ping.opaque_data), 8);
            }
            return 0;
        });
    received got;
    nghttp2_session* server = nullptr;
    nghttp2_session_server_new(&server, callbacks, &got);
    auto used = nghttp2_session_mem_recv(server, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // mem_recv returns how many bytes it took, or a negative error that nghttp2_strerror can name.
    EXPECT_EQ(used, static_cast<long>(bytes.size())) << nghttp2_strerror(static_cast<int>(used));
    nghttp2_session_del(server);
    nghttp2_session_callbacks_del(callbacks);
    return got;
}

// A session's frame buffer holds no memory once everything queued has gone
// out, and frames packed after that reach the other side whole.
TEST(h2Memory, frameBufferIsGivenBackBetweenWritesAndRefilledWhole) {
    h2Memory memory;
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session* client = nullptr;
    ASSERT_EQ(nghttp2_session_client_new3(&client, callbacks, nullptr, nullptr, memory.allocator()), 0);
    memory.sessionMade();

    // A header block that spans several of the buffer's pages.
    const std::string name = "x-long", value(12000, 'v'), method = ":method", get = "GET", scheme = ":scheme",
                      https = "https", path = ":path", slash = "/", authority = ":authority", host = "target.test";
    std::vector<nghttp2_nv> request{field(method, get), field(scheme, https), field(path, slash),
                                    field(authority, host), field(name, value)};
    nghttp2_submit_settings(client, NGHTTP2_FLAG_NONE, nullptr, 0);
    ASSERT_EQ(nghttp2_submit_request(client, nullptr, request.data(), request.size(), nullptr, nullptr), 1);
    std::string wire = drain(client);
    // Residency counts whole pages, so with 4096-byte pages this asks for at least three, 12288
    // bytes.
    EXPECT_GE(memory.frameBufferResident(), 12000u);
    memory.releaseFrameBuffer();
    EXPECT_EQ(memory.frameBufferResident(), 0u);

    const std::uint8_t opaque[8] = {'o', 'p', 'a', 'q', 'u', 'e', '!', '?'};
    nghttp2_submit_ping(client, NGHTTP2_FLAG_NONE, opaque);
    const std::string shortValue(300, 'w');
    request.back() = field(name, shortValue);
    // A client's streams take odd numbers, so the second request is stream 3. It and the ping are
    // packed into the pages just dropped.
    ASSERT_EQ(nghttp2_submit_request(client, nullptr, request.data(), request.size(), nullptr, nullptr), 3);
    wire += drain(client);
    memory.releaseFrameBuffer();
    nghttp2_session_del(client);
    nghttp2_session_callbacks_del(callbacks);

    received got = serve(wire);
    EXPECT_EQ(got.fields, (std::vector<std::string>{"1 :method: GET", "1 :scheme: https", "1 :path: /",
                                                   "1 :authority: target.test", "1 x-long: 12000 x v",
                                                   "3 :method: GET", "3 :scheme: https", "3 :path: /",
                                                   "3 :authority: target.test", "3 x-long: 300 x w"}));
    EXPECT_EQ(got.pings, std::vector<std::string>{"opaque!?"});
}

// Blocks keep their bytes as they grow past the mapping threshold and shrink
// back under it.
TEST(h2Memory, reallocationKeepsBytesAcrossHeapAndMappedBlocks) {
    h2Memory memory;
    nghttp2_mem* mem = memory.allocator();
    auto* data = static_cast<char*>(mem->malloc(100, mem->mem_user_data));
    std::memset(data, 'a', 100);
    // The 100 bytes start on the heap; 40000 moves them to a mapping, 70000 from one mapping to
    // another, and 60 back to the heap.
    for (std::size_t size : {std::size_t{40000}, std::size_t{70000}, std::size_t{60}}) {
        data = static_cast<char*>(mem->realloc(data, size, mem->mem_user_data));
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(std::string(data, 60), std::string(60, 'a')) << size;
        // The 60-byte step has no tail to fill, and size - 100 would wrap around.
        if (size > 100) std::memset(data + 100, 'b', size - 100);
    }
    mem->free(data, mem->mem_user_data);
    // 5000 * 4 = 20000 bytes is past the 16384 threshold, so the zeros come from a fresh mapping,
    // not from std::calloc.
    auto* zeroed = static_cast<char*>(mem->calloc(5000, 4, mem->mem_user_data));
    EXPECT_EQ(std::string(zeroed, 20000), std::string(20000, '\0'));
    mem->free(zeroed, mem->mem_user_data);
}

}  // namespace
