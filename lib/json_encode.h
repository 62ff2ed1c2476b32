// JSON text in the one form the service writes everywhere: HTML-safe string
// escaping, keys in the order the object holds them, compact for replies and
// indented for files.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace lib::json {

// Writes one JSON value token by token onto the end of a caller's buffer, so
// that large documents are written in one pass, without building a tree
// first, into a buffer that the caller may reuse. Commas, line breaks and
// indentation are the encoder's business; the caller only says what comes.
//
// With an empty indent the text is compact. Otherwise every key or element
// stands on a line of its own, each level indented by `indent`, ": " after
// keys, empty containers as [] and {}, no trailing line feed.
class encoder {
public:
    explicit encoder(std::string& out, std::string_view indent = {}) : out_(out), indent_(indent) {}

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // The next value is this key's.
    void key(std::string_view name);

    void string(std::string_view s);
    void integer(std::int64_t n);
    void boolean(bool b);
    // A whole document, of any kind.
    void value(const boost::json::value& v);

private:
    // What a value needs in front of it: nothing after a key, otherwise a
    // comma after the first element and a fresh line when indented.
    void separate();
    void open(char bracket);
    void close(char bracket);
    void newline();

    std::string& out_;
    std::string_view indent_;
    int depth_ = 0;
    bool first_ = true;     // nothing written yet in the innermost container
    bool afterKey_ = false;
    std::string lineStart_ = "\n";
};

// Compact: no blanks between tokens, no trailing line feed.
std::string marshal(const boost::json::value& v);

// The indented form of encoder.
std::string marshalIndent(const boost::json::value& v, std::string_view indent = "  ");

// Appends s as a quoted JSON string: <, > and & as \u003c, \u003e, \u0026,
// U+2028 and U+2029 escaped, control characters as \n, \r, \t or \u00XX, and
// every invalid UTF-8 byte as \ufffd.
void appendString(std::string& out, std::string_view s);

}  // namespace lib::json
