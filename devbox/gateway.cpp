// devbox-gateway: the platform's API gateway for local runs and tests.
//
//   devbox-gateway --devices FILE
//                  [--socket PATH --cert FILE --key FILE --client-ca FILE]
//                  [--tcp HOST:PORT] [--stall | --garbage]
//
// Lists each user's client devices from FILE (see gateway_standin.h) on a
// unix socket with mutual TLS, on plain TCP, or both. --stall never answers;
// --garbage answers bytes that are no device list. Each call is printed on
// standard output with the common name of the caller's certificate, and so
// is each stalled call that its caller gave up ("cancelled").
#include <csignal>
#include <cstdio>
#include <fmt/format.h>
#include <map>
#include <string>

#include "devbox/gateway_standin.h"

namespace {

int usage() {
    std::fputs(
        "usage: devbox-gateway --devices FILE [--socket PATH --cert FILE --key FILE --client-ca FILE]\n"
        "                      [--tcp HOST:PORT] [--stall | --garbage]\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    devbox::gatewayOptions options;
    const std::map<std::string, std::string*> valued = {
        {"--devices", &options.devicesFile}, {"--socket", &options.socketPath}, {"--cert", &options.certFile},
        {"--key", &options.keyFile},         {"--client-ca", &options.clientCAFile}, {"--tcp", &options.tcpAddress},
    };
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--stall") {
            options.mode = devbox::gatewayMode::stall;
        } else if (arg == "--garbage") {
            options.mode = devbox::gatewayMode::garbage;
        } else if (auto it = valued.find(arg); it != valued.end() && i + 1 < argc) {
            *it->second = argv[++i];
        } else {
            return usage();
        }
    }
    bool tlsComplete = !options.certFile.empty() && !options.keyFile.empty() && !options.clientCAFile.empty();
    if (options.devicesFile.empty() || (options.socketPath.empty() && options.tcpAddress.empty()) ||
        (!options.socketPath.empty() && !tlsComplete))
        return usage();

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    auto gateway = devbox::gatewayStandIn::start(options);
    if (!gateway) {
        fmt::print(stderr, "devbox-gateway: {}\n", lib::errorText(gateway.error()));
        return 1;
    }
    (*gateway)->onCall([](std::string_view event, const devbox::gatewaypb::ListEndDeviceRequest& req,
                          const std::string& caller) {
        fmt::print("{} uid={} caller={}\n", event, req.uid(), caller);
        std::fflush(stdout);
    });
    if (!options.socketPath.empty()) fmt::print("devbox-gateway: serving on unix:{} with TLS\n", options.socketPath);
    if ((*gateway)->tcpPort()) fmt::print("devbox-gateway: serving on tcp port {}\n", (*gateway)->tcpPort());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
