// A pipe through which a body moves from one socket to another inside the
// system, with splice(2): the bytes are neither copied into this process
// nor out of it again. Each event loop's thread has one, borrowed by one
// copy at a time between waits: a copy leaves it empty before it waits, so
// the pipe never holds a stalled transfer's bytes and a thread needs no
// more than one, whatever the number of connections.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "lib/error.h"

namespace lib::http {

class splicePipe {
public:
    // This thread's pipe, made on first use; none while descriptors run
    // short or the system has no pipes to give, and the caller copies.
    static splicePipe* forThisThread();

    splicePipe(int readEnd, int writeEnd, std::size_t capacity);
    splicePipe(const splicePipe&) = delete;
    splicePipe& operator=(const splicePipe&) = delete;
    ~splicePipe();

    // The most bytes it holds at once.
    std::size_t capacity() const { return capacity_; }

    // Moves what the non-blocking socket `from` has now, up to `limit`
    // bytes, into the pipe: how many, 0 at the end of the socket's stream,
    // or none when the socket has nothing now. The pipe must be empty.
    Result<std::optional<std::size_t>> fillFrom(int from, std::size_t limit);
    // Moves up to `n` bytes of the pipe to the non-blocking socket `to`, as
    // many as it takes now: how many.
    Result<std::size_t> drainTo(int to, std::size_t n);
    // Reads the `n` bytes the pipe holds into memory, emptying it: for the
    // bytes a socket could not take at once, before the copy waits.
    Result<std::string> take(std::size_t n);

private:
    int readEnd_, writeEnd_;
    std::size_t capacity_;
    // Bytes in the pipe now.
    std::size_t held_ = 0;
};

}  // namespace lib::http
