// Beast's HTTP parser with buffer bodies, safe against header fields that
// do not fit Beast's header container. The container keeps each name and
// value, with two bytes of framing, in a 16-bit length and throws
// std::length_error from deep inside a read on anything longer. Here such a
// field, in a header or a trailer, ends the parse with header_limit, the
// error of a header block that is too large.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <limits>

namespace lib::http {

template <bool isRequest>
class boundedParser : public boost::beast::http::parser<isRequest, boost::beast::http::buffer_body> {
private:
    static bool fits(std::size_t size) { return size + 2 <= std::numeric_limits<std::uint16_t>::max(); }

    void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                       boost::beast::string_view value, boost::beast::error_code& ec) override {
        if (!fits(nameText.size()) || !fits(value.size())) {
            ec = boost::beast::http::error::header_limit;
            return;
        }
        this->get().insert(name, nameText, value);
    }
};

using requestParser = boundedParser<true>;
using responseParser = boundedParser<false>;

}  // namespace lib::http
