/*
 * Pins down how a route is built from a request, which targets it may point at, and how routes and
 * request bodies pass through JSON. Most creation tests start from one valid request, change one
 * part, and hand it to newRouteAt with a fixed instant so that the resulting ID and timestamp are
 * repeatable. Refusals are reduced to code, field and message and compared as a whole. The JSON
 * tests encode a sample route, read it back, and check that stored routes are read leniently while
 * request bodies are read strictly.
 */
#include "cmd/brevant/route.h"

#include <gtest/gtest.h>

#include <functional>

#include "cmd/brevant/replies.h"
#include "lib/json_decode.h"
#include "lib/json_encode.h"

namespace {

using namespace std::chrono;
using brevant::createRouteRequest;
using brevant::route;

constexpr std::string_view owner = "user-1";
constexpr std::string_view label = "fwd";
// All nine fractional digits are significant, so any loss of precision below a second shows up in
// the formatted timestamp.
const sys_time<nanoseconds> reading{1'700'000'000'123'456'789ns};

// Passes every rule as it stands, so a test that changes one field knows which rule caused a
// refusal. ClientID is left unset because newRouteAt receives the client as a separate argument.
createRouteRequest validRequest() {
    createRouteRequest req;
    req.Name = "nas";
    req.Scheme = "http";
    req.Host = "192.168.1.10";
    req.Port = 5000;
    return req;
}

// A value with three empty strings stands for acceptance. Equality covers the message as well as
// the code, and the stream operator gives gtest readable output when a comparison fails.
struct refusal {
    std::string code, field, message;
    friend bool operator==(const refusal&, const refusal&) = default;
    friend std::ostream& operator<<(std::ostream& os, const refusal& r) {
        return os << r.code << " / " << r.field << " / " << r.message;
    }
};

const refusal nameInvalid{"route_name_invalid", "name", "name must be 1-32 lowercase letters, digits, or single hyphens"};
const refusal clientInvalid{"client_id_invalid", "client_id", "client_id must be between 1 and 128 characters"};
const refusal schemeInvalid{"scheme_invalid", "scheme", "scheme must be http or https"};
const refusal tlsInvalid{"tls_option_invalid", "tls_insecure_skip_verify", "tls_insecure_skip_verify requires https"};
const refusal targetInvalid{"target_invalid", "host", "host must be localhost, loopback, or a private IP address"};
const refusal portInvalid{"port_invalid", "port", "port must be between 1 and 65535"};
const refusal noteInvalid{"note_invalid", "note", "note must be at most 200 characters"};
// Shares its code and field with nameInvalid, so only the message tells a malformed name from one
// that is too long for the base label.
const refusal nameTooLong{"route_name_invalid", "name", "name is too long for the assigned application domain"};

// The refusal newRoute gives, or an empty code when it accepts.
refusal refusalOf(const lib::Result<route>& r) {
    if (r) return {};
    auto* invalid = lib::errorAs<brevant::validationError>(r.error());
    // An error of another type gets a code that no expected row uses, so the caller's comparison
    // fails and prints the error's text.
    if (!invalid) return {"not a validationError", "", lib::errorText(r.error())};
    // The general error text and the structured Message must agree, whichever of the two a caller
    // shows.
    EXPECT_EQ(lib::errorText(r.error()), invalid->Message);
    return {invalid->Code, invalid->Field, invalid->Message};
}

// One row of the table: change edits a fresh valid request, while clientID and baseLabel go to
// newRouteAt directly. The type needs a name because the rows hold lambdas converted to
// std::function.
struct validationCase {
    std::string what;
    std::function<void(createRouteRequest&)> change;
    std::string clientID = "peer-1";
    std::string baseLabel = std::string(label);
    refusal want;
};

// The rows in the order newRoute tests them; where a request breaks two
// rules, the earlier row is the one reported.
TEST(NewRoute, RefusesEachRuleInOrder) {
    // One character over the limit of 200. The lambdas below capture it by reference, which is
    // sound because they run only inside this test.
    std::string longNote(201, 'n');
    validationCase cases[] = {
        {"bad name", [](auto& r) { r.Name = "a--b"; }, "peer-1", "fwd", nameInvalid},
        {"bad name and bad port", [](auto& r) { r.Name = "-a"; r.Port = 0; }, "peer-1", "fwd", nameInvalid},
        {"blank client", [](auto&) {}, "   ", "fwd", clientInvalid},
        {"blank client and bad scheme", [](auto& r) { r.Scheme = "ftp"; }, "", "fwd", clientInvalid},
        {"bad scheme", [](auto& r) { r.Scheme = "ftp"; }, "peer-1", "fwd", schemeInvalid},
        {"bad scheme with the TLS flag", [](auto& r) { r.Scheme = "ftp"; r.TLSInsecureSkipVerify = true; },
         "peer-1", "fwd", schemeInvalid},
        {"TLS flag with http", [](auto& r) { r.TLSInsecureSkipVerify = true; }, "peer-1", "fwd", tlsInvalid},
        {"TLS flag with http and a public host",
         [](auto& r) { r.TLSInsecureSkipVerify = true; r.Host = "8.8.8.8"; }, "peer-1", "fwd", tlsInvalid},
        {"public host", [](auto& r) { r.Host = "8.8.8.8"; }, "peer-1", "fwd", targetInvalid},
        {"public host and bad port", [](auto& r) { r.Host = "nas.local"; r.Port = 70000; }, "peer-1", "fwd",
         targetInvalid},
        {"bad port", [](auto& r) { r.Port = 65536; }, "peer-1", "fwd", portInvalid},
        {"bad port and long note", [&](auto& r) { r.Port = -1; r.Note = longNote; }, "peer-1", "fwd", portInvalid},
        {"long note", [&](auto& r) { r.Note = longNote; }, "peer-1", "fwd", noteInvalid},
        {"long note and name too long for the label", [&](auto& r) { r.Note = longNote; r.Name = std::string(32, 'a'); },
         "peer-1", std::string(31, 'b'), noteInvalid},
        {"name too long for the label", [](auto& r) { r.Name = std::string(32, 'a'); }, "peer-1",
         std::string(31, 'b'), nameTooLong},
    };
    for (const auto& c : cases) {
        // A new request for each row keeps one row's change from leaking into the next.
        auto req = validRequest();
        c.change(req);
        EXPECT_EQ(refusalOf(brevant::newRouteAt(owner, c.clientID, c.baseLabel, req, reading)), c.want) << c.what;
    }
}

// Trimming and lower-casing come before the name rule, so "  My-NAS\t" is stored as "my-nas"
// instead of being refused for its blanks and capitals. The limit of 32 applies to the normalised
// name: 32 letters pass and 33 do not.
TEST(NewRoute, NormalisesTheNameAndAppliesTheNameRule) {
    struct {
        std::string in;
        std::string stored;  // empty: refused with the name row
    } cases[] = {
        {"  My-NAS\t", "my-nas"},
        {"nas", "nas"},
        {"a", "a"},
        {"0", "0"},
        {"a-b-c", "a-b-c"},
        {std::string(32, 'x'), std::string(32, 'x')},
        {"\u212Aiosk", "kiosk"},  // KELVIN SIGN lower-cases to k
        {std::string(33, 'x'), ""},
        {"a--b", ""},
        {"-a", ""},
        {"a-", ""},
        {"", ""},
        {"   ", ""},
        {"my_nas", ""},
        {"my.nas", ""},
        {"na s", ""},
        {"n\u00e4s", ""},
    };
    for (const auto& c : cases) {
        auto req = validRequest();
        req.Name = c.in;
        auto r = brevant::newRouteAt(owner, "peer-1", label, req, reading);
        // An empty stored value selects the refusal branch, which works because no accepted name
        // can be empty.
        if (c.stored.empty()) {
            EXPECT_EQ(refusalOf(r), nameInvalid) << c.in;
        } else {
            ASSERT_TRUE(r) << c.in;
            EXPECT_EQ(r->Name, c.stored);
            // The host prefix is the normalised name, not the text the request carried.
            EXPECT_EQ(r->HostPrefix, c.stored);
        }
    }
}

// Name, hyphen and base label together form one DNS label, which may hold at most 63 characters.
// Lengths 31 and 31 give 31 + 1 + 31 = 63 and pass; 32 and 31 give 64 and are refused, although a
// name of 32 is valid by itself.
TEST(NewRoute, LimitsTheNameByTheBaseLabel) {
    struct {
        std::size_t nameLength, labelLength;
        bool accepted;
    } cases[] = {{31, 31, true}, {32, 31, false}, {32, 30, true}, {1, 32, true}, {31, 32, false}};
    for (const auto& c : cases) {
        auto req = validRequest();
        req.Name = std::string(c.nameLength, 'a');
        auto r = brevant::newRouteAt(owner, "peer-1", std::string(c.labelLength, 'b'), req, reading);
        EXPECT_EQ(refusalOf(r), c.accepted ? refusal{} : nameTooLong) << c.nameLength << " + " << c.labelLength;
    }
}

// The client ID is trimmed first, so one made of blanks counts as empty and is refused. The note
// is also trimmed before it is measured, and its limit counts characters, not bytes: 200 euro
// signs take 600 bytes and still pass. A byte that is not valid UTF-8 counts as one character.
TEST(NewRoute, LimitsClientIDAndNote) {
    const std::string euro = "\u20ac";  // three bytes, one character
    std::string note200, note201;
    for (int i = 0; i < 200; ++i) note200 += euro;
    note201 = note200 + euro;
    struct {
        std::string what, clientID, note;
        refusal want;
    } cases[] = {
        {"client of 128 bytes", std::string(128, 'c'), "", {}},
        {"client of 129 bytes", std::string(129, 'c'), "", clientInvalid},
        {"client of blanks", " \t ", "", clientInvalid},
        {"200 three-byte characters", "peer-1", note200, {}},
        {"201 three-byte characters", "peer-1", note201, noteInvalid},
        {"200 characters and blanks around", "peer-1", "  " + note200 + "\n ", {}},
        {"200 invalid bytes count one each", "peer-1", std::string(200, '\xff'), {}},
        {"201 invalid bytes", "peer-1", std::string(201, '\xff'), noteInvalid},
    };
    for (const auto& c : cases) {
        auto req = validRequest();
        req.Note = c.note;
        EXPECT_EQ(refusalOf(brevant::newRouteAt(owner, c.clientID, label, req, reading)), c.want) << c.what;
    }
}

// Blanks and capitals surround most inputs, so the expected route shows which fields are trimmed
// only (Note, ClientID) and which are lower-cased too (Name, Scheme, Host).
TEST(NewRoute, BuildsTheWholeRoute) {
    createRouteRequest req;
    req.Name = " NAS ";
    req.Note = "  the box in the hall  ";
    req.Scheme = " HTTPS ";
    req.Host = " LOCALHOST ";
    req.Port = 8443;
    // The stored client comes from newRouteAt's own argument, so this value must not appear in the
    // route.
    req.ClientID = "ignored";
    req.TLSInsecureSkipVerify = true;
    auto r = brevant::newRouteAt(owner, " peer-1 ", label, req, reading);
    ASSERT_TRUE(r) << lib::errorText(r.error());
    // The ID is the first 12 bytes of SHA-256 over "user-1\0nas\0peer-1\01700000000123456789".
    route want{.ID = "35ff88eaa969baaffe7796eb",
               .OwnerUID = "user-1",
               .Namespace = "u-c6c289e49e9c",
               .Name = "nas",
               .Note = "the box in the hall",
               .HostPrefix = "nas",
               .Enabled = true,
               .ClientID = "peer-1",
               .Scheme = "https",
               .Host = "localhost",
               .Port = 8443,
               .TLSInsecureSkipVerify = true,
               .CreatedAt = brevant::toTimestamp(reading)};
    EXPECT_EQ(*r, want);
    EXPECT_EQ(brevant::formatTimestamp(r->CreatedAt), "2023-11-14T22:13:20.123456789Z");
}

// The instant is part of what the ID is hashed from, down to the nanosecond, so deleting a route
// and creating it again under the same name gives a new ID.
TEST(NewRoute, DrawsADifferentIDAtEveryInstant) {
    // newRoute is given no instant, so its ID must differ from the one made for the fixed reading.
    auto first = brevant::newRoute(owner, "peer-1", label, validRequest());
    auto again = brevant::newRouteAt(owner, "peer-1", label, validRequest(), reading);
    auto later = brevant::newRouteAt(owner, "peer-1", label, validRequest(), reading + 1ns);
    // All three results must hold a route before the lines below dereference them.
    ASSERT_TRUE(first && again && later);
    EXPECT_NE(again->ID, later->ID);
    EXPECT_NE(first->ID, again->ID);
    for (const auto& id : {first->ID, later->ID}) {
        // Twelve digest bytes written as lower-case hex give 24 characters.
        EXPECT_EQ(id.size(), 24u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
    // The same owner, name, client and instant give the same ID.
    EXPECT_EQ(brevant::newRouteAt(owner, "peer-1", label, validRequest(), reading)->ID, again->ID);
    EXPECT_TRUE(brevant::formatTimestamp(first->CreatedAt).ends_with("Z"));
}

// The user ID is hashed as given, without trimming or case folding: a leading blank yields another
// namespace. Changing that would move existing users to a different namespace.
TEST(NamespaceForUID, IsTheDigestPrefixOfTheUnchangedUserID) {
    EXPECT_EQ(brevant::namespaceForUID("user-1"), "u-c6c289e49e9c");
    EXPECT_EQ(brevant::namespaceForUID("alice"), "u-2bd806c97f0e");
    EXPECT_NE(brevant::namespaceForUID(" alice"), brevant::namespaceForUID("alice"));
}

TEST(ValidateTargetInput, AcceptsAndNormalisesPrivateTargets) {
    struct {
        std::string host, stored;
    } cases[] = {
        {"localhost", "localhost"}, {"LOCALHOST", "localhost"},   {" 127.0.0.1 ", "127.0.0.1"},
        {"127.8.9.10", "127.8.9.10"}, {"10.0.0.5", "10.0.0.5"},   {"172.16.0.1", "172.16.0.1"},
        {"172.31.255.255", "172.31.255.255"}, {"192.168.1.10", "192.168.1.10"}, {"::1", "::1"},
        {"fd12::1", "fd12::1"},     {"FC00::1", "fc00::1"},       {"::ffff:192.168.1.1", "::ffff:192.168.1.1"},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
    };
    for (const auto& c : cases) {
        auto t = brevant::validateTargetInput("HTTP", c.host, 80, false);
        ASSERT_TRUE(t) << c.host;
        EXPECT_EQ(t->Host, c.stored);
        EXPECT_EQ(t->Scheme, "http");
    }
}

// isPrivateTarget neither trims nor lower-cases, so " localhost" and "LOCALHOST" are refused here
// although validateTargetInput accepts such input after normalising it. Short, zero-padded and
// hexadecimal IPv4 spellings are refused too, since other parsers may read them as a different
// address.
TEST(IsPrivateTarget, RefusesEveryOtherHost) {
    const std::string refused[] = {
        "172.32.0.1", "172.15.255.255", "169.254.1.1", "100.64.0.1", "8.8.8.8", "0.0.0.0", "255.255.255.255",
        "224.0.0.1", "::", "fe80::1", "fe80::1%eth0", "[::1]", "ff02::1", "2001:db8::1", "::ffff:8.8.8.8",
        "::127.0.0.1", "192.168.001.010", "192.168.1", "192.168.1.1.1", "0x7f.0.0.1", "nas.local", "localhost.",
        "LOCALHOST", " localhost", "127.0.0.1:80", std::string("127.0.0.1\0evil.example", 22), "",
    };
    for (const auto& host : refused) EXPECT_FALSE(brevant::isPrivateTarget(host)) << host;
    // Stored hosts are judged exactly: upper-case hex is still an address.
    EXPECT_TRUE(brevant::isPrivateTarget("FD12::1"));
}

TEST(ValidateTargetInput, ChecksSchemeFlagHostAndPortInOrder) {
    struct {
        std::string scheme, host;
        std::int64_t port;
        bool tls;
        refusal want;
    } cases[] = {
        {"https", "127.0.0.1", 1, true, {}},
        {"http", "127.0.0.1", 65535, false, {}},
        {"ftp", "8.8.8.8", 0, true, schemeInvalid},
        {"", "127.0.0.1", 80, false, schemeInvalid},
        {"http", "8.8.8.8", 0, true, tlsInvalid},
        {"https", "8.8.8.8", 0, true, targetInvalid},
        {"https", "127.0.0.1", 0, true, portInvalid},
        {"http", "127.0.0.1", -1, false, portInvalid},
        {"http", "127.0.0.1", 65536, false, portInvalid},
    };
    for (const auto& c : cases) {
        auto t = brevant::validateTargetInput(c.scheme, c.host, c.port, c.tls);
        // Stays empty when the target is accepted, which equals the {} in the accepting rows.
        refusal got;
        if (!t) {
            auto* invalid = lib::errorAs<brevant::validationError>(t.error());
            ASSERT_TRUE(invalid);
            got = {invalid->Code, invalid->Field, invalid->Message};
        }
        EXPECT_EQ(got, c.want) << c.scheme << " " << c.host << " " << c.port;
    }
}

// Note and TLSInsecureSkipVerify keep their defaults, so the JSON of this route shows what is left
// out.
route sampleRoute() {
    route r;
    r.ID = "0123456789abcdef01234567";
    r.OwnerUID = "user-1";
    r.Namespace = "u-c6c289e49e9c";
    r.Name = "nas";
    r.HostPrefix = "nas";
    r.Enabled = true;
    r.ClientID = "peer-1";
    r.Scheme = "http";
    r.Host = "192.168.1.10";
    r.Port = 5000;
    r.CreatedAt = brevant::toTimestamp(reading);
    return r;
}

// The compact JSON form of a route or a route's view.
template <class shown>
std::string marshal(const shown& v) {
    std::string text;
    lib::json::encoder out(text);
    // The unqualified call lets argument-dependent lookup pick the overload for a route or a
    // routeView.
    encodeJSON(out, v);
    return text;
}

// An empty note and a false TLS flag are left out, but enabled is written even when false, so a
// disabled route stays explicit in its stored form.
TEST(RouteJSON, WritesKeysInFieldOrderAndLeavesOutEmptyOptions) {
    route r = sampleRoute();
    EXPECT_EQ(marshal(r),
              R"({"id":"0123456789abcdef01234567","owner_uid":"user-1","namespace":"u-c6c289e49e9c","name":"nas",)"
              R"("host_prefix":"nas","enabled":true,"client_id":"peer-1","scheme":"http","host":"192.168.1.10",)"
              R"("port":5000,"created_at":"2023-11-14T22:13:20.123456789Z"})");
    r.Note = "<b>&";
    r.Scheme = "https";
    r.TLSInsecureSkipVerify = true;
    r.Enabled = false;
    EXPECT_EQ(marshal(r),
              R"({"id":"0123456789abcdef01234567","owner_uid":"user-1","namespace":"u-c6c289e49e9c","name":"nas",)"
              R"("note":"\u003cb\u003e\u0026","host_prefix":"nas","enabled":false,"client_id":"peer-1",)"
              R"("scheme":"https","host":"192.168.1.10","port":5000,"tls_insecure_skip_verify":true,)"
              R"("created_at":"2023-11-14T22:13:20.123456789Z"})");
}

TEST(RouteJSON, ViewPutsTheAccessURLLastAndOnlyWhenSet) {
    route r = sampleRoute();
    std::string json = marshal(brevant::routeView{r, "https://nas-fwd.home.example"});
    EXPECT_TRUE(json.ends_with(R"("created_at":"2023-11-14T22:13:20.123456789Z","access_url":"https://nas-fwd.home.example"})"))
        << json;
    // With no access URL, the view must encode to exactly the same bytes as the plain route.
    EXPECT_EQ(marshal(brevant::routeView{r, ""}), marshal(r));
}

TEST(RouteJSON, ReadsItsOwnFormBack) {
    route r = sampleRoute();
    r.Note = "caf\u00e9 <b>";
    // The scheme is still http, a pair that newRouteAt refuses; reading a stored route checks the
    // types of its values, not the creation rules.
    r.TLSInsecureSkipVerify = true;
    auto back = brevant::fromJSON(lib::json::parseExactlyOne(marshal(r)).value());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
}

// Keys match without regard to case, unknown keys are skipped, and null leaves a field at its
// default; a document that is just null gives a default route. Stored data with extra keys
// therefore still loads.
TEST(RouteJSON, ReadsStoredRoutesLeniently) {
    auto parse = [](std::string_view text) { return brevant::fromJSON(lib::json::parseExactlyOne(text).value()); };
    auto r = parse(R"({"ID":"x","Name":"nas","extra":{"a":1},"note":null,"port":8080,"created_at":null})");
    ASSERT_TRUE(r) << lib::errorText(r.error());
    EXPECT_EQ(r->ID, "x");
    EXPECT_EQ(r->Name, "nas");
    EXPECT_EQ(r->Port, 8080);
    EXPECT_EQ(r->CreatedAt, brevant::timestamp{});
    EXPECT_EQ(*parse("null"), route{});

    // Leniency ends at the value's type: a quoted number, 1.0 for an integer, a number for a
    // timestamp, or an array for the route is an error.
    const char* refused[] = {
        R"({"port":"80"})", R"({"port":1.0})", R"({"enabled":"true"})", R"({"created_at":"yesterday"})",
        R"({"created_at":0})", R"([])",
    };
    for (const char* text : refused) EXPECT_FALSE(parse(text)) << text;
}

// Decodes a body the way the endpoints do: unknown keys refused.
template <class record>
lib::Error decodeBody(std::string_view text, record& r) {
    // The fields refer to r, so decoding writes straight into the caller's record. A null error
    // means success, which is why the callers assert false for a good body.
    auto fields = brevant::jsonFields(r);
    return lib::json::decodeObject(lib::json::parseExactlyOne(text).value(), fields, lib::json::unknownKeys::refuse);
}

// Decoding checks only keys and types: the host "h" passes here, though the target rule would
// refuse it later. The key enabled is refused because a create request has no such field, even
// though a route does.
TEST(RouteRequests, CreateBodyReadsEveryKeyAndRefusesOthers) {
    createRouteRequest req;
    ASSERT_FALSE(decodeBody(R"({"Name":"nas","note":"n","scheme":"http","host":"h","port":80,)"
                            R"("client_id":"c","tls_insecure_skip_verify":true})",
                            req));
    EXPECT_EQ(req.Name, "nas");
    EXPECT_EQ(req.Note, "n");
    EXPECT_EQ(req.Scheme, "http");
    EXPECT_EQ(req.Host, "h");
    EXPECT_EQ(req.Port, 80);
    EXPECT_EQ(req.ClientID, "c");
    EXPECT_TRUE(req.TLSInsecureSkipVerify);

    for (const char* text : {R"({"enabled":true})", R"({"port":"80"})", R"({"port":80.5})", R"({"name":1})"}) {
        createRouteRequest other;
        EXPECT_TRUE(decodeBody(text, other)) << text;
    }
}

// An empty or blank string must survive as a string, since nullopt is reserved for an absent or
// null key. When a key is repeated the last one counts, so null after "peer-2" clears the value
// already read.
TEST(RouteRequests, UpdateBodyTellsAnAbsentOrNullClientFromAString) {
    struct {
        std::string body;
        std::optional<std::string> clientID;
    } cases[] = {
        {R"({"name":"nas"})", std::nullopt},
        {R"({"client_id":null})", std::nullopt},
        {R"({"client_id":"peer-2"})", "peer-2"},
        {R"({"client_id":""})", ""},
        {R"({"client_id":"  "})", "  "},
        {R"({"client_id":"peer-2","client_id":null})", std::nullopt},
    };
    for (const auto& c : cases) {
        brevant::updateRouteRequest req;
        ASSERT_FALSE(decodeBody(c.body, req)) << c.body;
        EXPECT_EQ(req.ClientID, c.clientID) << c.body;
    }
    brevant::updateRouteRequest req;
    EXPECT_TRUE(decodeBody(R"({"client_id":7})", req));
}

// Keeping nullopt apart from false lets a caller notice a body that names no state, instead of
// treating it as a request to disable the route. A body of null reads like an empty object.
TEST(RouteRequests, ToggleBodyTellsAnAbsentOrNullFlagFromTrueAndFalse) {
    struct {
        std::string body;
        std::optional<bool> enabled;
    } cases[] = {
        {"{}", std::nullopt}, {R"({"enabled":null})", std::nullopt}, {"null", std::nullopt},
        {R"({"enabled":true})", true}, {R"({"ENABLED":false})", false},
    };
    for (const auto& c : cases) {
        brevant::toggleRouteRequest req;
        ASSERT_FALSE(decodeBody(c.body, req)) << c.body;
        EXPECT_EQ(req.Enabled, c.enabled) << c.body;
    }
    for (const char* text : {R"({"enabled":"true"})", R"({"enabled":1})", R"({"name":"x"})"}) {
        brevant::toggleRouteRequest req;
        EXPECT_TRUE(decodeBody(text, req)) << text;
    }
}

}  // namespace
