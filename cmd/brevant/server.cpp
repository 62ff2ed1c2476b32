#include "cmd/brevant/server.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "cmd/brevant/names.h"
#include "cmd/brevant/snapshot.h"
#include "lib/text.h"
#include "platform/relay/rsclient.h"

namespace brevant {

namespace {

// Where the last name of `path` starts, trailing slashes aside.
std::size_t lastNameStart(std::string_view path) {
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    while (end > 0 && path[end - 1] != '/') --end;
    return end;
}

// The directory that holds the last name of `path`.
std::string parentOf(std::string_view path) {
    std::size_t start = lastNameStart(path);
    return start == 0 ? "." : start == 1 ? "/" : std::string(path.substr(0, start - 1));
}

}  // namespace

lib::Error mkdirAll(const std::string& path, unsigned mode) {
    // The missing directories, as lengths of `path`, deepest first. The
    // walk up is a loop, so that a path of any length fits the stack.
    std::vector<std::size_t> missing;
    for (std::string_view dir = path;;) {
        std::string name(dir);
        struct stat st {};
        if (::stat(name.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) break;
            return lib::pathError("mkdir", name, ENOTDIR);
        }
        missing.push_back(dir.size());
        std::size_t start = lastNameStart(dir);
        if (start <= 1) break;
        dir = dir.substr(0, start - 1);
    }
    for (auto length = missing.rbegin(); length != missing.rend(); ++length) {
        std::string dir = path.substr(0, *length);
        if (::mkdir(dir.c_str(), mode) != 0) {
            int err = errno;
            // "dir/." and the like: the directory may exist after all.
            struct stat st {};
            if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            return lib::pathError("mkdir", dir, err);
        }
        // The new name lasts once its parent is flushed, as the files in it do.
        if (lib::Error err = syncDirectory(parentOf(dir))) return err;
    }
    return nullptr;
}

lib::http::Dialer dialThrough(std::shared_ptr<relay::Netstack> netstack) {
    // The coroutine reads netstack from the closure, so the Dialer must outlive every dial it
    // starts.
    return [netstack](lib::Context ctx,
                      std::string address) -> boost::asio::awaitable<lib::Result<boost::asio::ip::tcp::socket>> {
        auto conn = co_await netstack->DialContext(std::move(ctx), "tcp", std::move(address));
        if (!conn) co_return lib::fail(conn.error());
        co_return std::move(conn->socket);
    };
}

lib::http::TransportOptions targetTransport(const std::string& clientID, std::shared_ptr<relay::Netstack> netstack,
                                            bool skipVerify, std::shared_ptr<lib::http::tlsSessionCache> sessions) {
    lib::http::TransportOptions options;
    options.dial = dialThrough(std::move(netstack));
    options.insecureSkipVerify = skipVerify;
    options.tlsSessions = std::move(sessions);
    options.tlsSessionScope = clientID;
    options.tlsHandshakeTimeout = std::chrono::seconds(10);
    options.expectContinueTimeout = std::chrono::seconds(1);
    return options;
}

// A blank name falls back to the caller's own peer, which may be empty too; clientAllowed answers
// that case with 401.
std::string chosenClient(const actor& caller, std::string_view named) {
    std::string clientID(lib::trimSpace(named));
    return clientID.empty() ? caller.peerID : clientID;
}

boost::asio::awaitable<bool> server::clientAllowed(const actor& caller, const std::string& clientID,
                                                  jsonReply& refusal) {
    if (clientID.empty()) {
        refusal = errorCodeReply(401, "client_identity_required", "Zorvane client peer identity is required");
        co_return false;
    }
    // Made apart from the await: g++ 12 destroys the argument copies of a
    // call inside a co_await expression twice.
    auto asked = authorizeClient(caller, clientID);
    if (!co_await std::move(asked)) {
        refusal = errorCodeReply(403, "client_not_owned", "client is not owned by the current user");
        co_return false;
    }
    co_return true;
}

lib::Result<std::unique_ptr<server>> newServerWithPublicBaseURL(const std::string& stateDir, const std::string& label,
                                                                const std::string& publicBaseURL,
                                                                clientAuthorizer authorizer) {
    // Both settings are checked before the disk is touched, so a refused start leaves no directory
    // behind.
    if (!validBaseLabel(label)) return lib::fail(lib::newError("missing assigned application domain"));
    if (!authorizer) return lib::fail(lib::newError("missing client authorizer"));
    if (lib::Error err = mkdirAll(stateDir, 0750)) return lib::fail(lib::wrapError("create state directory", err));
    auto s = std::make_unique<server>();
    s->stateDir = stateDir;
    s->baseLabel = label;
    s->publicBaseURL = publicBaseURL;
    s->authorizeClient = std::move(authorizer);
    s->netstackFactory = relay::GetNetstack;
    // A failed load returns before writeSnapshot, so state that could not be read is not
    // overwritten.
    if (lib::Error err = s->load()) return lib::fail(err);
    // Rewriting at once completes any migration and creates the file on first start.
    if (lib::Error err = s->writeSnapshot()) return lib::fail(err);
    return s;
}

}  // namespace brevant
