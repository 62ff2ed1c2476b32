// Time of one snapshot write (encoding, temporary file, write, fsync, close,
// rename) for route maps of several sizes, and how much of it is fsync. The
// figures depend on the file system of the temporary directory (TMPDIR): on
// tmpfs fsync costs nothing.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "cmd/brevant/route.h"
#include "cmd/brevant/server.h"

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
    s.routes = routesOf(state.range(0));

    fsyncTime = {};
    auto start = clock_type::now();
    for (auto _ : state) {
        if (lib::Error err = s.writeSnapshotLocked()) {
            state.SkipWithError(lib::errorText(err).c_str());
            break;
        }
    }
    auto total = clock_type::now() - start;
    state.counters["fsync_share"] = std::chrono::duration<double>(fsyncTime) / std::chrono::duration<double>(total);
    state.counters["fsync_ms"] = benchmark::Counter(std::chrono::duration<double, std::milli>(fsyncTime).count(),
                                                    benchmark::Counter::kAvgIterations);
    state.counters["file_KiB"] = static_cast<double>(std::filesystem::file_size(s.snapshotPath())) / 1024;
    std::filesystem::remove_all(dir);
}

BENCHMARK(writeSnapshotLocked)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
