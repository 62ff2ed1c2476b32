// HTTP/1.1 messages as they go out on a connection: start lines, header
// blocks, and the chunked body framing with its trailer. The server's
// replies, the client's requests and a protocol switch are all framed here,
// so that they cannot drift apart.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <initializer_list>
#include <string>
#include <string_view>

#include "lib/http/headers.h"

namespace lib::http {

// The reason phrase of a status ("Method Not Allowed"), or "" when unknown.
std::string_view statusText(int status);

// "HTTP/1.1 404 Not Found\r\n"; an unknown status reads "status code 599".
void appendStatusLine(std::string& out, int status);
// "GET /path?query HTTP/1.1\r\n".
void appendRequestLine(std::string& out, std::string_view method, std::string_view target);
// "Name: value\r\n".
void appendField(std::string& out, std::string_view name, std::string_view value);
// Every field as a line, in order, leaving out the fields named in `omit`.
void appendFields(std::string& out, const Fields& fields, std::initializer_list<boost::beast::http::field> omit = {});

// A whole response head: status line, fields and the blank line that ends it.
std::string responseHead(int status, const Fields& fields);

// One chunk of a chunked body, framed for a single gathered write: its size
// line, the data and the line end. The data is not copied and must outlive
// the write; so must this frame, which holds the size line.
class chunkFrame {
public:
    explicit chunkFrame(boost::asio::const_buffer data);
    chunkFrame(const chunkFrame&) = delete;
    chunkFrame& operator=(const chunkFrame&) = delete;

    std::array<boost::asio::const_buffer, 3> buffers() const;

private:
    boost::asio::const_buffer data_;
    char sizeLine_[24];
    std::size_t sizeLineLength_ = 0;
};

// The zero-size chunk and the trailer that end a chunked body.
std::string lastChunk(const Fields& trailer);

}  // namespace lib::http
