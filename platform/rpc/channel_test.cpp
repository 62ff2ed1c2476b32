#include "platform/rpc/channel.h"

#include <gtest/gtest.h>
#include <grpc/support/log.h>

namespace {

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
