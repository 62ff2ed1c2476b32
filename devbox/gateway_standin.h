// A stand-in for the platform's API gateway: a gRPC server whose
// EndDeviceService lists each user's client devices from a JSON file, on a
// unix socket with mutual TLS and on plain TCP.
#pragma once

#include <functional>
#include <grpcpp/grpcpp.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "platform/gateway/end_device.grpc.pb.h"

namespace devbox {

namespace gatewaypb = cloud::zorvane::apis::common;

// How ListEndDevices answers.
enum class gatewayMode {
    devices,  // the user's devices from the file
    stall,    // no answer until the caller gives up
    garbage,  // bytes that are no device list at all
};

struct gatewayOptions {
    // A JSON object from user ID to that user's ListEndDeviceReply in
    // protobuf's JSON form, e.g. {"user-1": {"devices": [{"avoid_use_this_peer_id": "p1"}]}}.
    // Read on every call, so a test can change it while the gateway runs.
    std::string devicesFile;
    // The unix socket with mutual TLS, when not empty: the server's certificate
    // and key, and the CA that every client certificate must chain to.
    std::string socketPath;
    std::string certFile;
    std::string keyFile;
    std::string clientCAFile;
    // Plain TCP, when not empty ("127.0.0.1:0" picks a free port).
    std::string tcpAddress;
    gatewayMode mode = gatewayMode::devices;
};

// Runs devbox/make-certs: the platform's certificate files below root, and
// the gateway's in root/gateway.
lib::Error makeCertificates(const std::string& root);

// The devices file: user ID to that user's devices.
lib::Result<std::map<std::string, gatewaypb::ListEndDeviceReply>> readDevicesFile(const std::string& path);

class gatewayStandIn final : public gatewaypb::EndDeviceService::Service {
public:
    // Serves until destroyed.
    static lib::Result<std::unique_ptr<gatewayStandIn>> start(gatewayOptions options);
    ~gatewayStandIn() override;

    // The TCP port it listens on, or 0.
    int tcpPort() const { return tcpPort_; }
    // Called on the server's thread with "ListEndDevices" for each request,
    // in every mode, and with "cancelled" when a caller gives up a stalled
    // one, together with the request and the common name of the caller's
    // certificate ("" over plain TCP).
    using callHook = std::function<void(std::string_view event, const gatewaypb::ListEndDeviceRequest&,
                                        const std::string& caller)>;
    void onCall(callHook hook);
    // Passes an event to the hook.
    void report(std::string_view event, const grpc::ServerContextBase& context,
                const gatewaypb::ListEndDeviceRequest& req);

    grpc::Status ListEndDevices(grpc::ServerContext* context, const gatewaypb::ListEndDeviceRequest* request,
                                gatewaypb::ListEndDeviceReply* reply) override;

private:
    explicit gatewayStandIn(gatewayOptions options) : options_(std::move(options)) {}

    gatewayOptions options_;
    int tcpPort_ = 0;
    std::mutex mu_;

    callHook hook_;
    std::unique_ptr<grpc::CallbackGenericService> garbage_;
    std::unique_ptr<grpc::Server> server_;
};

}  // namespace devbox
