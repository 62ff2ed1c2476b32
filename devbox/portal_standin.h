// A stand-in for the platform's portal service: a gRPC server on a unix
// socket whose RemoteSocks answers from a script and counts its calls.
#pragma once

#include <functional>
#include <grpcpp/grpcpp.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/error.h"
#include "platform/relay/portal.grpc.pb.h"

namespace devbox {

namespace portalpb = cloud::zorvane::apis::sys;

// One answer of the portal: a relay URL, a gRPC error, or no answer at all
// until the caller gives up.
struct portalAnswer {
    std::string url;
    grpc::StatusCode code = grpc::StatusCode::OK;
    std::string message;
    bool stall = false;

    static portalAnswer relay(std::string url) { return {std::move(url), grpc::StatusCode::OK, {}, false}; }
    static portalAnswer error(grpc::StatusCode code, std::string message) { return {{}, code, std::move(message), false}; }
    static portalAnswer silence() { return {{}, grpc::StatusCode::OK, {}, true}; }
};

class portalStandIn final : public portalpb::HPortalSys::Service {
public:
    // Serves on the unix socket at socketPath (made anew) until destroyed.
    static lib::Result<std::unique_ptr<portalStandIn>> start(const std::string& socketPath);
    ~portalStandIn() override;

    // The answers to the next calls, in order; the last one repeats.
    void answer(std::vector<portalAnswer> script);
    // Called with each request, on the server's thread.
    void onCall(std::function<void(const portalpb::RemoteSocksRequest&)> hook);
    int calls() const;
    std::vector<portalpb::RemoteSocksRequest> requests() const;

    grpc::Status RemoteSocks(grpc::ServerContext* context, const portalpb::RemoteSocksRequest* request,
                             portalpb::RemoteSocksReply* reply) override;

private:
    portalStandIn() = default;

    mutable std::mutex mu_;
    std::vector<portalAnswer> script_;
    std::size_t next_ = 0;
    std::vector<portalpb::RemoteSocksRequest> requests_;
    std::function<void(const portalpb::RemoteSocksRequest&)> hook_;
    std::unique_ptr<grpc::Server> server_;
};

}  // namespace devbox
