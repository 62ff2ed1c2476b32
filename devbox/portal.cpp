// devbox-portal: the platform's portal service for local runs and tests.
//
//   devbox-portal [--socket PATH] (--url URL | --error CODE:MESSAGE | --stall)...
//
// Serves RemoteSocks on the unix socket (default: the platform's portal
// socket, under BREVANT_PLATFORM_ROOT when set). The answers are used in
// order and the last one repeats; CODE is a gRPC status number (14 is
// Unavailable). Each call is printed on standard output.
#include <csignal>
#include <cstdio>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "devbox/portal_standin.h"
#include "platform/relay/portal.h"

namespace {

int usage() {
    std::fputs("usage: devbox-portal [--socket PATH] (--url URL | --error CODE:MESSAGE | --stall)...\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath = relay::portalSocketPath();
    std::vector<devbox::portalAnswer> answers;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--stall") {
            answers.push_back(devbox::portalAnswer::silence());
            continue;
        }
        if (i + 1 >= argc) return usage();
        std::string value = argv[++i];
        if (arg == "--socket") {
            socketPath = value;
        } else if (arg == "--url") {
            answers.push_back(devbox::portalAnswer::relay(value));
        } else if (arg == "--error") {
            auto colon = value.find(':');
            if (colon == std::string::npos) return usage();
            auto code = static_cast<grpc::StatusCode>(std::stoi(value.substr(0, colon)));
            answers.push_back(devbox::portalAnswer::error(code, value.substr(colon + 1)));
        } else {
            return usage();
        }
    }
    if (answers.empty()) return usage();

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    auto portal = devbox::portalStandIn::start(socketPath);
    if (!portal) {
        fmt::print(stderr, "devbox-portal: {}\n", lib::errorText(portal.error()));
        return 1;
    }
    (*portal)->answer(std::move(answers));
    (*portal)->onCall([](const devbox::portalpb::RemoteSocksRequest& req) {
        fmt::print("RemoteSocks location_type={} target={}\n",
                   devbox::portalpb::RemoteSocksRequest::LocationType_Name(req.location_type()), req.target());
        std::fflush(stdout);
    });
    fmt::print("devbox-portal: serving on {}\n", socketPath);
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
