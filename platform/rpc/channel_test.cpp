#include "platform/rpc/channel.h"

#include <gtest/gtest.h>
#include <grpc/support/log.h>

#include <filesystem>
#include <set>
#include <string>

namespace {

std::set<std::string> processThreads() {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.insert(entry.path().filename());
    }
    return ids;
}

// A channel carries one call and goes; the threads gRPC runs for channels
// must outlive it rather than start again for the next one.
TEST(Channel, TheNextChannelStartsNoThreads) {
    auto first = rpc::newChannel("unix:///nonexistent/socket", grpc::InsecureChannelCredentials());
    ASSERT_TRUE(first) << lib::errorText(first.error());
    auto running = processThreads();
    first->reset();
    auto next = rpc::newChannel("unix:///nonexistent/socket", grpc::InsecureChannelCredentials());
    ASSERT_TRUE(next) << lib::errorText(next.error());
    // Only new threads count: one that ends meanwhile is not this test's business.
    std::set<std::string> started;
    for (const auto& id : processThreads()) {
        if (!running.contains(id)) started.insert(id);
    }
    EXPECT_TRUE(started.empty()) << started.size() << " threads started for the next channel";
}

// gRPC's everyday complaints stay out of the process log; the line it
// writes just before it aborts the process goes in, in the log's format.
TEST(Channel, KeepsOnlyTheLibrarysLastWordsInTheLog) {
    auto channel = rpc::newChannel("unix:///nonexistent/socket", grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel) << lib::errorText(channel.error());
    testing::internal::CaptureStderr();
    gpr_log(GPR_ERROR, "Connect failed: %s", "no such file");
    gpr_log(GPR_INFO, "subchannel %p connecting", static_cast<void*>(nullptr));
    gpr_log("transport.cc", 42, GPR_LOG_SEVERITY_ERROR, "assertion failed: %s", "cq != nullptr");
    std::string written = testing::internal::GetCapturedStderr();
    ASSERT_EQ(written.size(), 20 + std::string("grpc: assertion failed: cq != nullptr (transport.cc:42)\n").size())
        << written;
    EXPECT_EQ(written.substr(20), "grpc: assertion failed: cq != nullptr (transport.cc:42)\n");
}

}  // namespace
