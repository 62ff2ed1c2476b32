// Time of one snapshot write (encoding, temporary file, write, fsync, close,
// rename) for route maps of several sizes, and how much of it is fsync.
// Beside it, as the yardstick of the same run, the time to put the very same
// bytes into a new file with write(2) and rename it into place, without
// fsync: what the write would cost if encoding were free. The figures depend
// on the file system of the temporary directory (TMPDIR): on tmpfs fsync
// costs nothing.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "cmd/brevant/route.h"
#include "cmd/brevant/server.h"
#include "cmd/brevant/snapshot.h"

namespace {

using clock_type = std::chrono::steady_clock;

clock_type::duration fsyncTime{};

}  // namespace

// The build links every fsync call to this wrapper, so that the time spent
// in fsync inside the real write can be told apart.
extern "C" int __real_fsync(int fd);
extern "C" int __wrap_fsync(int fd) {
    auto start = clock_type::now();
    int rc = __real_fsync(fd);
    fsyncTime += clock_type::now() - start;
    return rc;
}

namespace {

// Routes as users create them: distinct names, a short note on every third.
std::map<std::string, brevant::route> routesOf(std::int64_t count) {
    std::map<std::string, brevant::route> routes;
    auto reading = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    for (std::int64_t i = 0; i < count; ++i) {
        brevant::createRouteRequest req;
        req.Name = fmt::format("route-{}", i);
        req.Note = i % 3 == 0 ? "media server in the hall cupboard" : "";
        req.Scheme = "http";
        req.Host = fmt::format("192.168.{}.{}", i / 250 % 256, i % 250 + 1);
        req.Port = 8000 + i % 1000;
        auto r = brevant::newRouteAt(fmt::format("user-{}", i % 50), fmt::format("peer-{}", i % 50), "fwd", req,
                                     reading + std::chrono::nanoseconds(i));
        routes[r->ID] = *r;
    }
    return routes;
}

// Replaces `target` with `data` through a new file, as a snapshot write
// does, less the encoding and the fsync.
bool writeBytes(const std::string& target, std::string_view data) {
    std::string temporary = target + ".yardstick";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n <= 0) break;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    bool ok = data.empty() && ::close(fd) == 0;
    return ok && ::rename(temporary.c_str(), target.c_str()) == 0;
}

std::string readBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void writeSnapshotLocked(benchmark::State& state) {
    char pattern[] = "snapshot-bench-XXXXXX";
    std::string dir = (std::filesystem::temp_directory_path() / pattern).string();
    if (!::mkdtemp(dir.data())) {
        state.SkipWithError("cannot create a temporary directory");
        return;
    }
    brevant::server s;
    s.stateDir = dir;
    s.baseLabel = "fwd";
    auto routes = routesOf(state.range(0));

    fsyncTime = {};
    auto start = clock_type::now();
    for (auto _ : state) {
        if (lib::Error err = s.writeSnapshotLocked(routes)) {
            state.SkipWithError(lib::errorText(err).c_str());
            break;
        }
    }
    auto total = clock_type::now() - start;
    using ms = std::chrono::duration<double, std::milli>;
    double iterations = static_cast<double>(state.iterations());
    double withoutFsync = ms(total - fsyncTime).count() / iterations;

    std::string bytes = readBytes(s.snapshotPath());
    auto yardstickStart = clock_type::now();
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
        if (!writeBytes(s.snapshotPath(), bytes)) {
            state.SkipWithError("cannot write the yardstick's file");
            break;
        }
    }
    double yardstick = ms(clock_type::now() - yardstickStart).count() / iterations;

    state.counters["fsync_ms"] = ms(fsyncTime).count() / iterations;
    state.counters["no_fsync_ms"] = withoutFsync;
    state.counters["write2_ms"] = yardstick;
    state.counters["x_write2"] = withoutFsync / yardstick;
    state.counters["file_KiB"] = static_cast<double>(bytes.size()) / 1024;
    std::filesystem::remove_all(dir);
}

// The encoding alone, into a buffer reused from one write to the next,
// beside copying the same number of bytes with memcpy: memory speed.
void encodeSnapshot(benchmark::State& state) {
    using ms = std::chrono::duration<double, std::milli>;
    auto routes = routesOf(state.range(0));
    std::string text;
    auto start = clock_type::now();
    for (auto _ : state) {
        brevant::encodeSnapshot(routes, "fwd", brevant::currentTime(), text);
        benchmark::DoNotOptimize(text.data());
    }
    auto iterations = static_cast<double>(state.iterations());
    double encodeMs = ms(clock_type::now() - start).count() / iterations;

    std::string copy(text.size(), '\0');
    start = clock_type::now();
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
        std::memcpy(copy.data(), text.data(), text.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    double memcpyMs = ms(clock_type::now() - start).count() / iterations;
    state.counters["memcpy_ms"] = memcpyMs;
    state.counters["x_memcpy"] = encodeMs / memcpyMs;
    state.counters["MB_per_s"] = static_cast<double>(text.size()) / 1e6 / (encodeMs / 1000);
}

BENCHMARK(writeSnapshotLocked)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(encodeSnapshot)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
