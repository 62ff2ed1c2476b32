// Header fields, as requests and answers of both sides carry them, and the
// helpers the server side, the client and the proxy share for them.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>

namespace lib::http {

using Fields = boost::beast::http::fields;

// The first value of a header, or "" when it is absent.
std::string_view firstValue(const Fields& fields, std::string_view name);

// "x-forwarded-for" -> "X-Forwarded-For": the first letter and every letter
// after a "-" upper-case, the rest lower-case. Names with characters outside
// the token alphabet are returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// Whether any value of the header, read as a comma-separated token list,
// holds `token` (compared without regard to letter case).
bool headerValuesContainToken(const Fields& fields, std::string_view name, std::string_view token);

// Removes the connection-specific headers, and every header that a
// "Connection" header names.
void removeHopByHopHeaders(Fields& fields);

// The value without the spaces and tabs around it, as header syntax allows.
std::string_view trimBlanks(std::string_view s);

// Every character is printable ASCII (space included).
bool isPrintableASCII(std::string_view s);

// A query with ";" separators or broken "%" escapes is parsed as key=value
// pairs, the pairs that do not parse are dropped, and the rest is written
// again sorted by key and escaped; any other query is kept as it is.
std::string cleanQueryParams(std::string_view query);

}  // namespace lib::http
