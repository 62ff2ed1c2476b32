#include "lib/http/files/accept_encoding.h"

#include <optional>

#include "lib/http/headers.h"
#include "lib/text.h"

namespace lib::http {
namespace {

// A weight in thousandths: "0" to "1" with at most three decimals, never
// above 1.
std::optional<int> parseWeight(std::string_view s) {
    if (s.empty() || (s[0] != '0' && s[0] != '1')) return std::nullopt;
    int whole = s[0] - '0';
    s.remove_prefix(1);
    int thousandths = 0;
    if (!s.empty()) {
        if (s[0] != '.' || s.size() > 4) return std::nullopt;
        s.remove_prefix(1);
        int scale = 100;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            thousandths += (c - '0') * scale;
            scale /= 10;
        }
    }
    if (whole == 1 && thousandths != 0) return std::nullopt;
    return whole * 1000 + thousandths;
}

// The weights one header gives to a coding by name and to "*": the first
// well-formed entry of each counts.
struct weights {
    std::optional<int> named;
    std::optional<int> any;
};

weights weightsOf(std::string_view header, std::string_view coding) {
    weights found;
    for (std::string_view element : split(header, ",")) {
        auto semicolon = element.find(';');
        std::string_view name = trimBlanks(element.substr(0, semicolon));
        if (name.empty()) continue;
        std::optional<int> weight = 1000;
        if (semicolon != std::string_view::npos) {
            std::string_view params = element.substr(semicolon + 1);
            for (std::string_view param : split(params, ";")) {
                param = trimBlanks(param);
                auto equals = param.find('=');
                if (equals == std::string_view::npos || !equalFoldASCII(trimBlanks(param.substr(0, equals)), "q")) {
                    weight = std::nullopt;
                    break;
                }
                weight = parseWeight(trimBlanks(param.substr(equals + 1)));
                if (!weight) break;
            }
        }
        if (!weight) continue;
        bool isNamed = equalFoldASCII(name, coding) || (equalFoldASCII(coding, "gzip") && equalFoldASCII(name, "x-gzip"));
        if (isNamed && !found.named) found.named = weight;
        if (name == "*" && !found.any) found.any = weight;
    }
    return found;
}

}  // namespace

std::string_view chooseCoding(std::string_view acceptEncoding, std::initializer_list<std::string_view> offered) {
    if (trimBlanks(acceptEncoding).empty()) return {};
    // The file as it is stays acceptable unless the header turns it down by
    // name or by "*"; not weighed there, it yields to any coding asked for.
    weights identity = weightsOf(acceptEncoding, "identity");
    int best = identity.named.value_or(identity.any.value_or(1));
    std::string_view chosen;
    for (std::string_view coding : offered) {
        weights w = weightsOf(acceptEncoding, coding);
        int weight = w.named.value_or(w.any.value_or(0));
        if (weight > 0 && (weight > best || (chosen.empty() && weight == best))) {
            best = weight;
            chosen = coding;
        }
    }
    return chosen;
}

}  // namespace lib::http
