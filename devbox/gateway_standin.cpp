#include "devbox/gateway_standin.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/async_generic_service.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace devbox {
namespace {

lib::Result<std::string> readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return lib::fail(lib::newError("cannot read " + path));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reads one message from every call, reports it as a call, and answers it
// with bytes that no protobuf parser accepts: field 1 announces 64 bytes,
// fewer follow.
class garbageReactor final : public grpc::ServerGenericBidiReactor {
public:
    garbageReactor(gatewayStandIn& gateway, const grpc::ServerContextBase& context)
        : gateway_(gateway), context_(context) {
        StartRead(&request_);
    }
    void OnReadDone(bool ok) override {
        gatewaypb::ListEndDeviceRequest request;
        if (ok && grpc::SerializationTraits<gatewaypb::ListEndDeviceRequest>::Deserialize(&request_, &request).ok())
            gateway_.report("ListEndDevices", context_, request);
        reply_ = grpc::ByteBuffer(&garbage_, 1);
        StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
    }
    void OnDone() override { delete this; }

private:
    gatewayStandIn& gateway_;
    const grpc::ServerContextBase& context_;
    // The buffers are members because gRPC works on them after StartRead and StartWriteAndFinish
    // have returned.
    grpc::ByteBuffer request_;
    grpc::Slice garbage_{std::string("\x0a\x40not a device list")};
    grpc::ByteBuffer reply_;
};

class garbageService final : public grpc::CallbackGenericService {
public:
    explicit garbageService(gatewayStandIn& gateway) : gateway_(gateway) {}

private:
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
        return new garbageReactor(gateway_, *context);
    }
    gatewayStandIn& gateway_;
};

std::string callerName(const grpc::ServerContextBase& context) {
    auto auth = context.auth_context();
    if (!auth) return {};
    auto names = auth->FindPropertyValues("x509_common_name");
    return names.empty() ? std::string() : std::string(names.front().data(), names.front().size());
}

}  // namespace

lib::Error makeCertificates(const std::string& root) {
    // The single quotes keep a path with spaces together as one shell argument.
    std::string command = std::string("'") + BREVANT_SOURCE_DIR + "/devbox/make-certs' '" + root + "'";
    if (std::system(command.c_str()) != 0) return lib::newError("make certificates below " + root + ": failed");
    return nullptr;
}

// One user whose entry does not convert fails the whole file, with that user named in the error.
// An empty object is valid and gives an empty map.
lib::Result<std::map<std::string, gatewaypb::ListEndDeviceReply>> readDevicesFile(const std::string& path) {
    auto text = readText(path);
    if (!text) return lib::fail(text.error());
    boost::system::error_code ec;
    auto value = boost::json::parse(*text, ec);
    if (ec || !value.is_object()) return lib::fail(lib::newError(path + ": not a JSON object of users"));
    std::map<std::string, gatewaypb::ListEndDeviceReply> users;
    for (const auto& [uid, devices] : value.get_object()) {
        gatewaypb::ListEndDeviceReply reply;
        // The converter takes text, so each user's parsed value is turned back into JSON first.
        auto status = google::protobuf::util::JsonStringToMessage(boost::json::serialize(devices), &reply);
        if (!status.ok()) return lib::fail(lib::newError(path + ": user " + std::string(uid) + ": " + status.ToString()));
        users.emplace(uid, std::move(reply));
    }
    return users;
}

lib::Result<std::unique_ptr<gatewayStandIn>> gatewayStandIn::start(gatewayOptions options) {
    std::unique_ptr<gatewayStandIn> gateway(new gatewayStandIn(std::move(options)));
    const auto& o = gateway->options_;
    grpc::ServerBuilder builder;
    if (!o.socketPath.empty()) {
        ::unlink(o.socketPath.c_str());
        grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
        auto cert = readText(o.certFile), key = readText(o.keyFile), ca = readText(o.clientCAFile);
        for (const auto* file : {&cert, &key, &ca})
            if (!*file) return lib::fail(file->error());
        tls.pem_root_certs = *ca;
        tls.pem_key_cert_pairs.push_back({*key, *cert});
        builder.AddListeningPort("unix:" + o.socketPath, grpc::SslServerCredentials(tls));
    }
    if (!o.tcpAddress.empty())
        builder.AddListeningPort(o.tcpAddress, grpc::InsecureServerCredentials(), &gateway->tcpPort_);
    if (o.mode == gatewayMode::garbage) {
        gateway->garbage_ = std::make_unique<garbageService>(*gateway);
        builder.RegisterCallbackGenericService(gateway->garbage_.get());
    } else {
        builder.RegisterService(gateway.get());
    }
    gateway->server_ = builder.BuildAndStart();
    if (!gateway->server_) return lib::fail(lib::newError("gateway stand-in: cannot listen"));
    return gateway;
}

gatewayStandIn::~gatewayStandIn() {
    // Calls still running after one second are cancelled, which also ends the waiting loop of a
    // stalled call.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

void gatewayStandIn::onCall(callHook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
}

void gatewayStandIn::report(std::string_view event, const grpc::ServerContextBase& context,
                            const gatewaypb::ListEndDeviceRequest& req) {
    std::lock_guard lock(mu_);
    if (hook_) hook_(event, req, callerName(context));
}

grpc::Status gatewayStandIn::ListEndDevices(grpc::ServerContext* context,
                                            const gatewaypb::ListEndDeviceRequest* request,
                                            gatewaypb::ListEndDeviceReply* reply) {
    report("ListEndDevices", *context, *request);
    if (options_.mode == gatewayMode::stall) {
        while (!context->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        report("cancelled", *context, *request);
        return grpc::Status(grpc::StatusCode::CANCELLED, "caller went away");
    }
    auto users = readDevicesFile(options_.devicesFile);
    if (!users) return grpc::Status(grpc::StatusCode::INTERNAL, lib::errorText(users.error()));
    // An unknown user is no error: the reply stays empty and the status is OK.
    if (auto it = users->find(request->uid()); it != users->end()) *reply = std::move(it->second);
    return grpc::Status::OK;
}

}  // namespace devbox
