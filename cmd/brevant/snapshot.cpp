#include "cmd/brevant/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cmd/brevant/server.h"
#include "lib/json_encode.h"
#include "lib/log.h"
#include "lib/text.h"

namespace brevant {
namespace {

// How many random names a write tries before it gives up on creating its
// temporary file.
constexpr int maxTempNameTries = 10000;

struct snapshot {
    std::int64_t Version = 0;
    std::string BaseLabel;
    std::vector<route> Routes;
    timestamp GeneratedAt;
};

std::string joinPath(const std::string& dir, std::string_view name) {
    return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// The failed operation with the current errno, read before anything else
// can change it.
lib::Error lastError(const char* op, const std::string& path) {
    int err = errno;
    return lib::pathError(op, path, err);
}

struct fileCloser {
    int fd = -1;
    ~fileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

lib::Result<std::string> readFile(const std::string& path) {
    fileCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return lib::fail(lastError("open", path));
    std::string content;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(file.fd, buf, sizeof buf);
        if (n > 0) content.append(buf, static_cast<std::size_t>(n));
        else if (n == 0) return content;
        else if (errno != EINTR) return lib::fail(lastError("read", path));
    }
}

lib::Result<snapshot> decodeSnapshot(std::string_view content) {
    auto value = lib::json::parseExactlyOne(content);
    if (!value) return lib::fail(value.error());
    snapshot snap;
    auto routes = [&snap](const boost::json::value& v) -> lib::Error {
        if (!v.is_array()) return lib::newError("cannot decode JSON value into array field \"routes\"");
        snap.Routes.clear();
        for (const auto& element : v.get_array()) {
            auto r = fromJSON(element);
            if (!r) return r.error();
            snap.Routes.push_back(std::move(*r));
        }
        return nullptr;
    };
    const lib::json::field fields[] = {
        lib::json::bind("version", snap.Version),
        lib::json::bind("base_label", snap.BaseLabel),
        {"routes", routes, [&snap] { snap.Routes.clear(); }},
        bindTimestamp("generated_at", snap.GeneratedAt),
    };
    if (lib::Error err = lib::json::decodeObject(*value, fields, lib::json::unknownKeys::ignore)) return lib::fail(err);
    return snap;
}

// A file without a label fits any server. Two earlier labels of the
// application are still read by the server labelled "ostrel".
bool labelAccepted(std::string_view fileLabel, std::string_view serverLabel) {
    if (fileLabel.empty() || fileLabel == serverLabel) return true;
    return (fileLabel == "brevant" || fileLabel == "brevantd") && serverLabel == "ostrel";
}

// Repairs what files of earlier versions hold differently.
void migrate(route& r, std::int64_t version) {
    if (version < snapshotVersion) r.Enabled = true;
    if (r.HostPrefix != r.Name && r.HostPrefix == r.Name + "--" + r.Namespace) r.HostPrefix = r.Name;
}

}  // namespace

// The routes map is sorted by ID, the order the file lists routes in.
void encodeSnapshot(const std::map<std::string, route>& routes, std::string_view baseLabel,
                    const timestamp& generatedAt, std::string& out) {
    out.clear();
    lib::json::encoder file(out, "  ");
    file.beginObject();
    file.key("version");
    file.integer(snapshotVersion);
    file.key("base_label");
    file.string(baseLabel);
    file.key("routes");
    file.beginArray();
    for (const auto& [id, r] : routes) encodeJSON(file, r);
    file.endArray();
    timestampText generated;
    file.key("generated_at");
    file.string(formatTimestamp(generatedAt, generated));
    file.endObject();
}

namespace {

// Drawn from the system's source each time, so that processes never share
// a sequence of names.
std::string randomDecimal() { return std::to_string(std::random_device{}()); }

// A file that only exists under its temporary name until it is renamed:
// closed and unlinked on every way out.
struct temporaryFile {
    std::string path;
    int fd = -1;

    ~temporaryFile() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// Creates the file exclusively under a name nobody holds yet.
lib::Error createTemporary(const std::string& dir, temporaryFile& tmp) {
    for (int tries = 0; tries < maxTempNameTries; ++tries) {
        std::string path = joinPath(dir, std::string(snapshotTempPrefix) + randomDecimal());
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            tmp.path = std::move(path);
            tmp.fd = fd;
            return nullptr;
        }
        if (errno != EEXIST) return lastError("open", path);
    }
    return lib::pathError("createtemp", joinPath(dir, std::string(snapshotTempPrefix) + "*"), EEXIST);
}

lib::Error writeAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        return lastError("write", path);
    }
    return nullptr;
}

// Writes `data` to a temporary file beside `target` and renames it over
// `target`, so that readers and crashes see the old file or the new one
// complete, never a torn one.
lib::Error replaceFile(const std::string& dir, const std::string& target, std::string_view data) {
    temporaryFile tmp;
    if (lib::Error err = createTemporary(dir, tmp)) return lib::wrapError("create temporary snapshot", err);
    if (lib::Error err = writeAll(tmp.fd, data, tmp.path)) return lib::wrapError("write temporary snapshot", err);
    // Independent of the umask, which open's mode is subject to.
    if (::fchmod(tmp.fd, 0600) != 0) return lib::wrapError("set snapshot permissions", lastError("chmod", tmp.path));
    if (::fsync(tmp.fd) != 0) return lib::wrapError("sync temporary snapshot", lastError("sync", tmp.path));
    if (::close(std::exchange(tmp.fd, -1)) != 0) {
        return lib::wrapError("close temporary snapshot", lastError("close", tmp.path));
    }
    if (::rename(tmp.path.c_str(), target.c_str()) != 0) {
        int err = errno;
        return lib::wrapError("replace route snapshot", lib::pathError("rename", tmp.path + " " + target, err));
    }
    tmp.path.clear();  // renamed: the name is the snapshot's now
    return nullptr;
}

}  // namespace

lib::Error syncDirectory(const std::string& dir) {
    fileCloser d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd < 0) return lastError("open", dir);
    if (::fsync(d.fd) != 0) return lastError("sync", dir);
    return nullptr;
}

lib::Error validateStoredRoute(std::string_view baseLabel, const route& r) {
    if (r.ID.empty() || r.OwnerUID.empty() || r.Namespace.empty()) return lib::newError("missing identity fields");
    if (r.ClientID.empty() || r.ClientID.size() > maxClientIDBytes) return lib::newError("invalid client ID");
    if (r.Namespace != namespaceForUID(r.OwnerUID)) return lib::newError("invalid namespace");
    if (lib::runeCount(r.Note) > maxNoteRunes) return lib::newError("note is too long");
    if (r.HostPrefix != r.Name) return lib::newError("invalid host prefix");
    if (baseLabel.size() + r.HostPrefix.size() + 1 > maxHostLabel) {
        return lib::newError("host label exceeds 63 characters");
    }
    if (!validRouteName(r.Name)) return lib::newError("invalid route name");
    if (r.Scheme != "http" && r.Scheme != "https") return lib::newError("invalid scheme");
    if (r.TLSInsecureSkipVerify && r.Scheme != "https") return lib::newError("tls_insecure_skip_verify requires https");
    if (!isPrivateTarget(r.Host) || r.Port < 1 || r.Port > 65535) return lib::newError("invalid target");
    return nullptr;
}

std::string server::snapshotPath() const { return joinPath(stateDir, snapshotFileName); }

lib::Error server::load() {
    auto content = readFile(snapshotPath());
    if (!content) {
        if (lib::errorCode(content.error()) == std::errc::no_such_file_or_directory) return nullptr;
        return lib::wrapError("read route snapshot", content.error());
    }
    return loadSnapshot(*content);
}

lib::Error server::loadSnapshot(std::string_view content) {
    auto snap = decodeSnapshot(content);
    if (!snap) return lib::wrapError("parse route snapshot", snap.error());
    if (!labelAccepted(snap->BaseLabel, baseLabel)) {
        return lib::newError("route snapshot belongs to a different application label");
    }
    routeMap routes = *routesNow();
    std::unordered_set<std::string> hostPrefixes;
    for (const auto& [id, r] : routes) hostPrefixes.insert(r.HostPrefix);
    for (route& r : snap->Routes) {
        migrate(r, snap->Version);
        if (lib::Error err = validateStoredRoute(baseLabel, r)) {
            return lib::wrapError("invalid stored route " + lib::quote(r.ID), err);
        }
        if (hostPrefixes.contains(r.HostPrefix)) {
            return lib::newError("duplicate route name " + lib::quote(r.Name) + " in route snapshot");
        }
        // A later route with an earlier one's ID replaces it.
        if (auto earlier = routes.find(r.ID); earlier != routes.end()) hostPrefixes.erase(earlier->second.HostPrefix);
        hostPrefixes.insert(r.HostPrefix);
        routes[r.ID] = std::move(r);
    }
    publishRoutes(std::move(routes));
    return nullptr;
}

lib::Error server::writeSnapshotLocked(const routeMap& routes) const {
    encodeSnapshot(routes, baseLabel, currentTime(), snapshotBuffer);
    if (lib::Error err = replaceFile(stateDir, snapshotPath(), snapshotBuffer)) return err;
    // The rename counts once the directory is flushed: until then a power
    // cut may bring the previous file back after the change was answered.
    // It is the directory that holds the file, by the same cleaned path: the
    // setting as given may lead elsewhere through a link and "..".
    std::string directory = std::filesystem::path(snapshotPath()).parent_path().string();
    lib::Error unsynced = syncStateDirectory(directory);
    if (!unsynced) return nullptr;
    // The new file is in place but may not last. The change is answered as
    // failed and not published, so the previous table is put back in the
    // file through the same path: what a restart loads then matches what is
    // served. Should that fail too, the log says so; the previous table is
    // still what is served.
    encodeSnapshot(*routesNow(), baseLabel, currentTime(), snapshotBuffer);
    lib::Error restored = replaceFile(stateDir, snapshotPath(), snapshotBuffer);
    if (!restored) restored = syncStateDirectory(directory);
    if (restored) lib::logf("restore route snapshot: {}", lib::errorText(restored));
    return lib::wrapError("sync state directory", unsynced);
}

lib::Error server::writeSnapshot() const {
    auto guard = writers.tryLock();
    if (!guard) return lib::newError("write route snapshot: a request is changing the routes");
    return writeSnapshotLocked(*routesNow());
}

}  // namespace brevant
