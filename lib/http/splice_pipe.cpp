#include "lib/http/splice_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <memory>

#include "lib/descriptors.h"

namespace lib::http {
namespace {

// What a pipe is asked to hold: as much as the largest piece a download's
// copy moves, and more than a pipe's usual 64 KiB, so that one call moves
// what one read of the socket would.
constexpr int wantedCapacity = 1024 * 1024;

std::unique_ptr<splicePipe> makePipe() {
    // The two descriptors are taken from what connections would use, never
    // from the reserve that keeps the process's libraries working.
    if (!descriptorsAvailable(acceptReserve + 2)) return nullptr;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    // A user past the system's budget for pipe memory keeps the usual size.
    ::fcntl(ends[1], F_SETPIPE_SZ, wantedCapacity);
    int capacity = ::fcntl(ends[1], F_GETPIPE_SZ);
    return std::make_unique<splicePipe>(ends[0], ends[1], capacity > 0 ? static_cast<std::size_t>(capacity) : 4096);
}

}  // namespace

splicePipe* splicePipe::forThisThread() {
    thread_local std::unique_ptr<splicePipe> pipe;
    // A copy that failed midway may have left bytes behind, which would
    // turn up in the next body: that pipe is not used again.
    if (pipe && pipe->held_ != 0) pipe.reset();
    if (!pipe) pipe = makePipe();
    return pipe.get();
}

splicePipe::splicePipe(int readEnd, int writeEnd, std::size_t capacity)
    : readEnd_(readEnd), writeEnd_(writeEnd), capacity_(capacity) {}

splicePipe::~splicePipe() {
    ::close(readEnd_);
    ::close(writeEnd_);
}

Result<std::optional<std::size_t>> splicePipe::fillFrom(int from, std::size_t limit) {
    for (;;) {
        ssize_t n = ::splice(from, nullptr, writeEnd_, nullptr, std::min(limit, capacity_),
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n >= 0) {
            held_ += static_cast<std::size_t>(n);
            return std::optional<std::size_t>(static_cast<std::size_t>(n));
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return std::optional<std::size_t>();
        return fail(wrapError("splice from socket", systemError(errno)));
    }
}

Result<std::size_t> splicePipe::drainTo(int to, std::size_t n) {
    std::size_t moved = 0;
    while (moved < n) {
        ssize_t got = ::splice(readEnd_, nullptr, to, nullptr, n - moved, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (got > 0) {
            moved += static_cast<std::size_t>(got);
            held_ -= static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        return fail(wrapError("splice to socket", systemError(got < 0 ? errno : EPIPE)));
    }
    return moved;
}

Result<std::string> splicePipe::take(std::size_t n) {
    std::string bytes(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(readEnd_, bytes.data() + got, n - got);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
            held_ -= static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        // The bytes are there: nothing else reads this pipe.
        return fail(wrapError("read pipe", systemError(r < 0 ? errno : EPIPE)));
    }
    return bytes;
}

}  // namespace lib::http
