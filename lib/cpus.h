// How many CPUs this process may run on. A home box or the platform may give
// the service a few CPUs of many, by affinity or by a cgroup's quota; the
// event loops and anything else sized by CPUs follow what it is given, not
// what the machine has.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace lib {

// The CPUs in the process's affinity mask, lowered to its cgroup's CPU quota
// where one is set; at least one.
unsigned usableCPUs();

// The CPUs a cgroup's "cpu.max" line ("<quota> <period>", or "max <period>"
// when unlimited) allows: the quota over the period, rounded up, at least
// one. Nothing when it sets no limit or cannot be read.
std::optional<unsigned> cpusAllowedByQuota(std::string_view cpuMax);

// The tightest CPU quota on the way from the process's own cgroup up to the
// root of the cgroup v2 hierarchy mounted at `cgroupRoot`; `selfCgroup` is
// what /proc/self/cgroup holds. Nothing where no level sets a limit.
std::optional<unsigned> cgroupCPULimit(const std::filesystem::path& cgroupRoot, std::string_view selfCgroup);

}  // namespace lib
