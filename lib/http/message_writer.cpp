/*
 * Builds the text of HTTP/1.1 messages by appending to a string, so that a head or a trailer grows
 * from small steps into one buffer. Only a chunk's data stays outside: chunkFrame puts a size line
 * and a line end around it without touching it.
 */
#include "lib/http/message_writer.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <charconv>

namespace lib::http {

namespace beasthttp = boost::beast::http;

std::string_view statusText(int status) {
    if (status < 100 || status > 999) return {};
    if (status == 103) return "Early Hints";  // newer than the reason table below
    auto text = beasthttp::obsolete_reason(static_cast<beasthttp::status>(status));
    // The table's placeholder for a code it lacks becomes an empty view, which appendStatusLine
    // tests for.
    if (text == "<unknown-status>") return {};
    return {text.data(), text.size()};
}

void appendStatusLine(std::string& out, int status) {
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    auto text = statusText(status);
    if (text.empty()) {
        out += "status code ";
        out += std::to_string(status);
    } else {
        out += text;
    }
    out += "\r\n";
}

void appendRequestLine(std::string& out, std::string_view method, std::string_view target) {
    out += method;
    out += ' ';
    out += target;
    out += " HTTP/1.1\r\n";
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
}

void appendFields(std::string& out, const Fields& fields, std::initializer_list<beasthttp::field> omit) {
    for (const auto& f : fields) {
        // Names compare as Beast's enum, where all names it does not list share field::unknown;
        // omitting that value would drop every one of them.
        if (std::find(omit.begin(), omit.end(), f.name()) != omit.end()) continue;
        appendField(out, f.name_string(), f.value());
    }
}

std::string responseHead(int status, const Fields& fields) {
    std::string head;
    appendStatusLine(head, status);
    appendFields(head, fields);
    head += "\r\n";
    return head;
}

chunkFrame::chunkFrame(boost::asio::const_buffer data) : data_(data) {
    // Two bytes are held back for the line end. 300 bytes of data give "12c" and a line end,
    // length 5. Empty data would give a zero size line, which a receiver takes for the end of the
    // body.
    auto [end, ec] = std::to_chars(sizeLine_, sizeLine_ + sizeof sizeLine_ - 2, data.size(), 16);
    *end++ = '\r';
    *end++ = '\n';
    sizeLineLength_ = static_cast<std::size_t>(end - sizeLine_);
}

std::array<boost::asio::const_buffer, 3> chunkFrame::buffers() const {
    return {boost::asio::const_buffer(sizeLine_, sizeLineLength_), data_, boost::asio::const_buffer("\r\n", 2)};
}

std::string lastChunk(const Fields& trailer) {
    std::string out = "0\r\n";
    appendFields(out, trailer);
    out += "\r\n";
    return out;
}

}  // namespace lib::http
