// The gateway connection against the devbox gateway stand-in: mutual TLS on
// the platform's unix socket, plain TCP through the override variable, and
// the credential files the platform places, made at run time with openssl.
#include "platform/gateway/gateway.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unistd.h>

#include "devbox/gateway_standin.h"
#include "platform/relay/relay_testing.h"

namespace gateway {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stream is a temporary, so the file is written and closed when the statement ends.
void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Gives each test its own platform tree with certificates and a device list, and points the
// platform root variable at it. No gateway runs until a test starts one. The client side runs on
// io_, and the names of the callers the gateway saw are gathered in callers_ under mu_.
class gatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time apart; a tree left under
        // the same name is removed first.
        root_ = fs::temp_directory_path() / ("gateway-test-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "zvnapp/run/sys");
        ASSERT_EQ(devbox::makeCertificates(root_), nullptr);
        ::setenv("BREVANT_PLATFORM_ROOT", root_.c_str(), 1);
        ::unsetenv(addressVariable);
        writeFile(root_ / "devices.json",
                  R"({"user-1": {"devices": [{"avoid_use_this_peer_id": "peer-1", "name": "NAS"}]}})");
    }

    void TearDown() override {
        // The gateway goes first: its callback uses mu_ and callers_, and its socket and files lie
        // in the tree removed below. Clearing the variables keeps them from reaching the next
        // test.
        gateway_.reset();
        ::unsetenv("BREVANT_PLATFORM_ROOT");
        ::unsetenv(addressVariable);
        fs::remove_all(root_);
    }

    // The leading slash is dropped because joining an absolute path would replace root_ instead of
    // extending it.
    std::string path(const std::string& platformPath) const { return (root_ / platformPath.substr(1)).string(); }

    // The gateway's own certificate comes from certs, while the root for checking clients is
    // always the one in root_. A test can so give the gateway a foreign certificate and leave the
    // client's files as they are.
    devbox::gatewayOptions tlsOptions(const fs::path& certs) const {
        devbox::gatewayOptions o;
        o.devicesFile = (root_ / "devices.json").string();
        o.socketPath = path(gatewaySocket);
        o.certFile = (certs / "gateway/server.crt").string();
        o.keyFile = (certs / "gateway/server.key").string();
        o.clientCAFile = path(rootCertFile);
        return o;
    }

    void startGateway(devbox::gatewayOptions options) {
        auto started = devbox::gatewayStandIn::start(std::move(options));
        ASSERT_TRUE(started) << lib::errorText(started.error());
        gateway_ = std::move(*started);
        gateway_->onCall([this](std::string_view, const devbox::gatewaypb::ListEndDeviceRequest&,
                                const std::string& caller) {
            std::lock_guard lock(mu_);
            callers_.push_back(caller);
        });
    }

    void startPlainGateway(devbox::gatewayMode mode = devbox::gatewayMode::devices) {
        devbox::gatewayOptions o;
        o.devicesFile = (root_ / "devices.json").string();
        // Port 0 lets the system pick a free port, so the variable can be set only after the
        // start, from tcpPort().
        o.tcpAddress = "127.0.0.1:0";
        o.mode = mode;
        startGateway(o);
        ::setenv(addressVariable, ("127.0.0.1:" + std::to_string(gateway_->tcpPort())).c_str(), 1);
    }

    lib::Result<commonpb::ListEndDeviceReply> list(const std::string& uid, lib::Context ctx) {
        return relay::testing::run(io_, listOn(uid, std::move(ctx)));
    }

    // The parameters are taken by value so that the coroutine's frame owns them. The same ctx
    // bounds the dial and the call, so 10s covers both together. gw is dropped at the end, and
    // each call of list makes a new connection.
    static asio::awaitable<lib::Result<commonpb::ListEndDeviceReply>> listOn(std::string uid, lib::Context ctx) {
        auto gw = co_await NewAPIGateway(ctx);
        if (!gw) co_return lib::fail(gw.error());
        commonpb::ListEndDeviceRequest req;
        req.set_uid(std::move(uid));
        co_return co_await gw->Devices.ListEndDevices(ctx, std::move(req));
    }

    std::vector<std::string> callers() {
        // The copy is made under the lock that the gateway's callback takes to add a name.
        std::lock_guard lock(mu_);
        return callers_;
    }

    fs::path root_;
    asio::io_context io_;
    std::unique_ptr<devbox::gatewayStandIn> gateway_;
    std::mutex mu_;
    std::vector<std::string> callers_;
};

TEST_F(gatewayTest, CredentialFilesThatCannotServeAreRefused) {
    writeFile(root_ / "empty.pem", "no certificate here\n");
    auto root = path(rootCertFile), key = path(clientKeyFile), cert = path(clientCertFile);
    auto missing = (root_ / "missing.pem").string();
    auto gatewayKey = (root_ / "gateway/server.key").string();
    struct {
        std::string name, root, key, cert, error;
    } cases[] = {
        {"certificate missing", root, key, missing, "open " + missing + ": no such file or directory"},
        {"key missing", root, missing, cert, "open " + missing + ": no such file or directory"},
        {"root missing", missing, key, cert, "open " + missing + ": no such file or directory"},
        {"key where the certificate belongs", root, key, key, "load client certificate: no certificate in " + key},
        {"certificate where the key belongs", root, cert, cert, "load client certificate: no private key in " + cert},
        {"key of another certificate", root, gatewayKey, cert,
         "load client certificate: private key does not match the certificate"},
        {"root file without a certificate", (root_ / "empty.pem").string(), key, cert,
         "credentials: no certificate in root file " + (root_ / "empty.pem").string()},
        {"root file holding only a key", key, key, cert, "credentials: no certificate in root file " + key},
    };
    // Each row spoils one of the three files and keeps the others good, so the expected error can
    // come only from that file. In the row with the gateway's key, both files parse and only the
    // match between them fails.
    for (const auto& c : cases) {
        auto option = BuildClientCredOption(c.root, c.key, c.cert);
        ASSERT_FALSE(option) << c.name;
        EXPECT_EQ(lib::errorText(option.error()), c.error) << c.name;
    }
    // The unchanged files are accepted, which shows that the refusals above come from the replaced
    // ones.
    EXPECT_TRUE(BuildClientCredOption(root, key, cert)) << "the files the platform places";
}

TEST_F(gatewayTest, ListsOverTheUnixSocketWithTheClientCertificate) {
    startGateway(tlsOptions(root_));
    auto reply = list("user-1", lib::Context().withTimeout(10s));
    ASSERT_TRUE(reply) << lib::errorText(reply.error());
    ASSERT_EQ(reply->devices_size(), 1);
    EXPECT_EQ(reply->devices(0).avoid_use_this_peer_id(), "peer-1");
    // The gateway's certificate names gateway.invalid only: no name is matched.
    EXPECT_EQ(callers(), std::vector<std::string>{"app"});
}

TEST_F(gatewayTest, AGatewayWhoseChainEndsElsewhereIsNeverReady) {
    // A second set of certificates is made in a directory of its own. The client still reads the
    // root in root_, which did not sign this gateway's certificate.
    auto stranger = root_ / "stranger";
    ASSERT_EQ(devbox::makeCertificates(stranger), nullptr);
    auto options = tlsOptions(stranger);
    startGateway(options);
    auto reply = list("user-1", lib::Context().withTimeout(1500ms));
    ASSERT_FALSE(reply);
    // Failed handshakes are retried, so the dial ends with the deadline's error and not with one
    // about TLS. The test therefore takes its full 1500ms.
    EXPECT_EQ(reply.error(), lib::Context::deadlineExceededError());
    EXPECT_TRUE(callers().empty());
}

TEST_F(gatewayTest, TheOverrideVariableGivesAPlainConnectionButTheFilesAreStillRead) {
    startPlainGateway();
    auto reply = list("user-1", lib::Context().withTimeout(10s));
    ASSERT_TRUE(reply) << lib::errorText(reply.error());
    EXPECT_EQ(reply->devices_size(), 1);
    EXPECT_EQ(callers(), std::vector<std::string>{""}) << "no certificate over plain TCP";

    // The gateway still runs and the variable is still set, so reading the removed file is the
    // only step that can fail now.
    fs::remove(path(clientCertFile));
    auto failed = list("user-1", lib::Context().withTimeout(10s));
    ASSERT_FALSE(failed);
    EXPECT_EQ(lib::errorText(failed.error()), "open " + path(clientCertFile) + ": no such file or directory");
    // The one entry is from the first call.
    EXPECT_EQ(callers().size(), 1u) << "no dial without the files";
}

TEST_F(gatewayTest, AnAbsentGatewayIsAwaitedUntilTheContextEnds) {
    // No gateway was started, so nothing listens at the socket's path and only the deadline ends
    // the wait.
    auto timed = list("user-1", lib::Context().withTimeout(1500ms));
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error(), lib::Context::deadlineExceededError());

    // This context has no deadline, so the test ends only if the cancellation reaches the waiting
    // dial.
    auto cancelled = lib::Context().withCancel();
    // The timer sits on the io_ that list runs, so it fires while the dial is waiting there. The
    // handler holds a copy of the context, and cancelling the copy must also cancel the one passed
    // to list.
    asio::steady_timer later(io_, 200ms);
    later.async_wait([cancelled](auto) { cancelled.cancel(); });
    auto gone = list("user-1", cancelled);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), lib::Context::canceledError());
}

TEST_F(gatewayTest, AGatewayThatAppearsDuringTheDialIsReached) {
    std::thread late([this] {
        // The dial begins while there is no socket yet, so its first attempts fail and a later one
        // has to succeed.
        std::this_thread::sleep_for(300ms);
        startGateway(tlsOptions(root_));
    });
    auto reply = list("user-1", lib::Context().withTimeout(10s));
    // Joined before the first assertion: a failing ASSERT_TRUE returns from the test, and
    // destroying a thread that is still joinable would end the process.
    late.join();
    ASSERT_TRUE(reply) << lib::errorText(reply.error());
    EXPECT_EQ(reply->devices_size(), 1);
}

TEST_F(gatewayTest, AReplyThatIsNoDeviceListIsAnError) {
    startPlainGateway(devbox::gatewayMode::garbage);
    // The connection and the call itself work here; it is the reply's bytes that cannot be
    // decoded, and that must come back as an error and not as an empty list.
    auto reply = list("user-1", lib::Context().withTimeout(10s));
    ASSERT_FALSE(reply);
    EXPECT_EQ(lib::errorText(reply.error()),
              "rpc error: code = Internal desc = grpc: failed to unmarshal the received message");
}

TEST_F(gatewayTest, DevicesDecodeWithAndWithoutTheirOptionalFields) {
    // Replaces the list from SetUp before the gateway starts. The first device has only its id,
    // the second has the optional fields filled in.
    writeFile(root_ / "devices.json", R"({"user-1": {"devices": [
        {"avoid_use_this_peer_id": "bare"},
        {"avoid_use_this_peer_id": "full", "is_online": true, "device_api_url": "http://10.0.0.2:9000",
         "unique_deivce_id": "u-1", "model": "X1", "name": "NAS", "binding_time": "2024-01-02T03:04:05Z",
         "is_mobile": true, "is_tv": true, "login_time": "2024-02-03T04:05:06.5Z", "lang": "en",
         "time_zone": "Europe/Berlin", "is_wifi": false, "remark_name": "mine"}]}})");
    startPlainGateway();
    auto reply = list("user-1", lib::Context().withTimeout(10s));
    ASSERT_TRUE(reply) << lib::errorText(reply.error());
    ASSERT_EQ(reply->devices_size(), 2);
    const auto& bare = reply->devices(0);
    // The joined text is empty only if all four fields are.
    EXPECT_EQ(bare.name() + bare.model() + bare.remark_name() + bare.unique_deivce_id(), "");
    EXPECT_FALSE(bare.is_online() || bare.is_mobile() || bare.is_tv());
    EXPECT_FALSE(bare.has_binding_time());
    EXPECT_FALSE(bare.has_login_time());
    // Presence is asked for separately, since an absent is_wifi and a false one both read as
    // false.
    EXPECT_FALSE(bare.has_is_wifi());
    const auto& full = reply->devices(1);
    EXPECT_TRUE(full.has_is_wifi()) << "a false is_wifi is still present";
    EXPECT_FALSE(full.is_wifi());
    // 2024-01-02T03:04:05Z in seconds since 1970.
    EXPECT_EQ(full.binding_time().seconds(), 1704164645);
    // The half second of "05:06.5Z" is 500000000 nanoseconds.
    EXPECT_EQ(full.login_time().nanos(), 500000000);
    EXPECT_EQ(full.unique_deivce_id(), "u-1");
    EXPECT_EQ(full.time_zone(), "Europe/Berlin");

    // A user who is not in the file gets an empty list, not an error.
    auto nobody = list("user-2", lib::Context().withTimeout(10s));
    ASSERT_TRUE(nobody);
    EXPECT_EQ(nobody->devices_size(), 0);
}

}  // namespace
}  // namespace gateway
