#include "lib/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace lib {
namespace {

// Opens up to `needed` descriptors and closes them again: the answer on
// systems that do not report how many are open.
bool probeDescriptors(std::size_t needed) {
    std::vector<int> opened;
    opened.reserve(needed);
    while (opened.size() < needed) {
        int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) break;
        opened.push_back(fd);
    }
    bool enough = opened.size() == needed;
    for (int fd : opened) ::close(fd);
    return enough;
}

}  // namespace

void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

bool descriptorsAvailable(std::size_t needed) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return probeDescriptors(needed);
    if (limit.rlim_cur == RLIM_INFINITY) return true;
    // Linux reports the number of open descriptors as the size of this
    // directory, without listing it; older kernels report 0.
    struct stat dir{};
    if (::stat("/proc/self/fd", &dir) != 0 || dir.st_size <= 0) return probeDescriptors(needed);
    auto open = static_cast<rlim_t>(dir.st_size);
    return open < limit.rlim_cur && limit.rlim_cur - open >= needed;
}

Error descriptorsExhausted() { return systemError(EMFILE); }

}  // namespace lib
