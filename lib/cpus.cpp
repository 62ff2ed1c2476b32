#include "lib/cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace lib {
namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<unsigned long long> parseCount(std::string_view text) {
    unsigned long long n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

unsigned affinityCPUs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

// The cgroup v2 path in /proc/self/cgroup's unified line, "0::<path>".
std::optional<std::string_view> unifiedPath(std::string_view selfCgroup) {
    while (!selfCgroup.empty()) {
        auto end = selfCgroup.find('\n');
        std::string_view line = selfCgroup.substr(0, end);
        if (line.starts_with("0::/")) return line.substr(3);
        if (end == std::string_view::npos) break;
        selfCgroup.remove_prefix(end + 1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<unsigned> cpusAllowedByQuota(std::string_view cpuMax) {
    while (!cpuMax.empty() && (cpuMax.back() == '\n' || cpuMax.back() == ' ')) cpuMax.remove_suffix(1);
    auto space = cpuMax.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto quota = parseCount(cpuMax.substr(0, space));
    auto period = parseCount(cpuMax.substr(space + 1));
    if (!quota || !period || *period == 0) return std::nullopt;
    auto cpus = (*quota + *period - 1) / *period;
    return static_cast<unsigned>(std::clamp<unsigned long long>(cpus, 1, 1u << 16));
}

std::optional<unsigned> cgroupCPULimit(const std::filesystem::path& cgroupRoot, std::string_view selfCgroup) {
    auto path = unifiedPath(selfCgroup);
    if (!path) return std::nullopt;
    std::optional<unsigned> tightest;
    // A parent's quota bounds every cgroup below it, so each level counts.
    for (std::filesystem::path level = std::filesystem::path(*path).relative_path();; level = level.parent_path()) {
        if (auto cpus = cpusAllowedByQuota(readFile(cgroupRoot / level / "cpu.max"))) {
            tightest = std::min(tightest.value_or(*cpus), *cpus);
        }
        if (level.empty()) break;
    }
    return tightest;
}

unsigned usableCPUs() {
    unsigned cpus = affinityCPUs();
    if (auto quota = cgroupCPULimit("/sys/fs/cgroup", readFile("/proc/self/cgroup"))) {
        cpus = cpus == 0 ? *quota : std::min(cpus, *quota);
    }
    return std::max(1u, cpus);
}

}  // namespace lib
