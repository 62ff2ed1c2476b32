/*
 * Answers RemoteSocks calls from a script and records each request. start installs a default error
 * answer before the server runs; answer replaces the script at any time. Server threads and the
 * owner share script, position, requests and hook under one mutex.
 */
#include "devbox/portal_standin.h"

#include <chrono>
#include <thread>
#include <unistd.h>

namespace devbox {

lib::Result<std::unique_ptr<portalStandIn>> portalStandIn::start(const std::string& socketPath) {
    ::unlink(socketPath.c_str());
    std::unique_ptr<portalStandIn> portal(new portalStandIn());
    portal->answer({portalAnswer::error(grpc::StatusCode::UNAVAILABLE, "no relay configured")});
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socketPath, grpc::InsecureServerCredentials());
    builder.RegisterService(portal.get());
    portal->server_ = builder.BuildAndStart();
    if (!portal->server_) return lib::fail(lib::newError("portal stand-in: cannot listen on " + socketPath));
    return portal;
}

portalStandIn::~portalStandIn() {
    // After one second the remaining calls are cancelled, which releases stalled ones.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

void portalStandIn::answer(std::vector<portalAnswer> script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
    // The new script starts from its first answer, but recorded requests are kept, so calls() goes
    // on counting.
    next_ = 0;
}

void portalStandIn::onCall(std::function<void(const portalpb::RemoteSocksRequest&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
}

int portalStandIn::calls() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(requests_.size());
}

std::vector<portalpb::RemoteSocksRequest> portalStandIn::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

grpc::Status portalStandIn::RemoteSocks(grpc::ServerContext* context, const portalpb::RemoteSocksRequest* request,
                                        portalpb::RemoteSocksReply* reply) {
    // A copy, so that the lock is released before a stall; otherwise one stalled call would block
    // all the others.
    portalAnswer answer;
    {
        std::lock_guard lock(mu_);
        requests_.push_back(*request);
        // Runs under mu_, so the hook must not call answer, onCall, calls or requests.
        if (hook_) hook_(*request);
        // With two answers, calls use index 0, 1, 1 and so on. An empty script gives OK with an
        // empty URL, and testing for it first keeps size() - 1 from wrapping around.
        answer = script_.empty() ? portalAnswer{} : script_[std::min(next_, script_.size() - 1)];
        ++next_;
    }
    if (answer.stall) {
        // Holds the call until the caller cancels it or gives up waiting.
        while (!context->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return grpc::Status(grpc::StatusCode::CANCELLED, "caller went away");
    }
    if (answer.code != grpc::StatusCode::OK) return grpc::Status(answer.code, answer.message);
    reply->set_server_url(answer.url);
    return grpc::Status::OK;
}

}  // namespace devbox
