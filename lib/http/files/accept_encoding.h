// The content coding a reply uses, chosen by the request's "Accept-Encoding".
#pragma once

#include <initializer_list>
#include <string_view>

namespace lib::http {

// The coding of `offered` ("gzip", ...) that the header value asks for with
// the highest weight, or "" for the file as it is (identity). A coding goes
// out only when the header names it (or "*") with a weight above zero and at
// least the weight it gives identity (by name or "*"; else the lowest); a
// missing or empty header means identity.
// Names are compared without regard to case, "x-gzip" counts as "gzip", and
// an entry with a malformed weight counts as absent.
std::string_view chooseCoding(std::string_view acceptEncoding, std::initializer_list<std::string_view> offered);

}  // namespace lib::http
