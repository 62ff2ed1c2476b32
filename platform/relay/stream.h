// Exact reads and whole writes on a relay connection, with errors as values.
// The relay protocol is read field by field and never past its last byte:
// what follows a reply belongs to the tunnel and so to the caller.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <span>

#include "lib/error.h"

namespace relay {

// The stream ended before the first byte of a read ("EOF") or in its middle
// ("unexpected EOF").
const lib::Error& eofError();
const lib::Error& unexpectedEOFError();

// A read or write cut off by a deadline: "i/o timeout", caused by the
// context (or deadline) that ended, when there is one.
lib::Error timeoutError(lib::Error cause = nullptr);
bool isTimeout(const lib::Error& err);

// Fills the whole buffer from the stream.
boost::asio::awaitable<lib::Error> readFull(boost::asio::ip::tcp::socket& stream, boost::asio::mutable_buffer buffer);

// Writes every byte of the buffers.
boost::asio::awaitable<lib::Error> writeAll(boost::asio::ip::tcp::socket& stream,
                                            std::span<const boost::asio::const_buffer> buffers);
boost::asio::awaitable<lib::Error> writeAll(boost::asio::ip::tcp::socket& stream, boost::asio::const_buffer buffer);

}  // namespace relay
