// Open file descriptors are a resource like memory. The process raises its
// own limit at start, stops accepting connections while few are left, and
// keeps a reserve for the libraries that cannot fail gracefully without one
// (gRPC ends the process when it cannot make its internal descriptors).
#pragma once

#include <cstddef>

#include "lib/error.h"

namespace lib {

// Accepting a connection pauses while fewer than this many are free.
inline constexpr std::size_t acceptReserve = 16;
// A call to the platform is not started while fewer than this many are free.
inline constexpr std::size_t platformCallReserve = 32;

// Raises the soft limit on open descriptors to the hard limit, as far as the
// system allows; a failure leaves the limit as it was.
void raiseDescriptorLimit();

// Whether at least `needed` more descriptors can be opened now.
bool descriptorsAvailable(std::size_t needed);

// The error of an operation refused because descriptors ran short, worded
// as the system says it: "too many open files".
Error descriptorsExhausted();

}  // namespace lib
