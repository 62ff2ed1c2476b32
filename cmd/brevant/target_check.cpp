/*
 * Tries a proposed target by sending an HTTP request to it through the relay stack of one client,
 * and reports the result as JSON. The handler authenticates the caller, reads and validates the
 * body, settles which client to use and checks that the caller may use it; only then does
 * testTarget open a connection. Inside the test, each failure becomes a short code in an ordinary
 * response value, so the handler needs no separate error path for it.
 */
#include "cmd/brevant/target_check.h"

#include <boost/url/parse.hpp>
#include <chrono>

#include "cmd/brevant/replies.h"
#include "cmd/brevant/request_body.h"
#include "cmd/brevant/route.h"
#include "cmd/brevant/server.h"
#include "lib/http/client/transport.h"
#include "lib/http/client/tls.h"
#include "lib/net_address.h"
#include "lib/text.h"

namespace brevant {

using lib::http::Request;
using lib::http::ResponseWriter;

namespace {

// A test, dialling through the relay included, ends within this.
constexpr auto testLimit = std::chrono::seconds(5);
constexpr const char* probeUserAgent = "Brevant-Target-Test/1.0";

targetTestResponse failed(std::string code) { return {false, std::move(code), 0, 0}; }

std::string classifyFailure(const lib::Context& testCtx, const lib::Error& err) {
    // The context is asked first because an expired deadline may surface as some other transport
    // error. A timeout therefore wins over a certificate failure when both hold.
    if (testCtx.err() == lib::Context::deadlineExceededError() || lib::isDeadlineExceeded(err)) return "target_timeout";
    if (isTLSVerificationError(err)) return "tls_verification_failed";
    return "target_unreachable";
}

lib::http::ClientRequest probe(const std::string& method, const std::string& scheme, const std::string& address) {
    lib::http::ClientRequest req;
    req.method = method;
    req.scheme = scheme;
    req.address = address;
    req.target = "/";
    req.header.set("User-Agent", probeUserAgent);
    return req;
}

}  // namespace

// The fields write straight into r, so r must outlive the returned vector.
std::vector<lib::json::field> jsonFields(targetTestRequest& r) {
    return {lib::json::bind("scheme", r.Scheme), lib::json::bind("host", r.Host), lib::json::bind("port", r.Port),
            lib::json::bind("client_id", r.ClientID),
            lib::json::bind("tls_insecure_skip_verify", r.TLSInsecureSkipVerify)};
}

boost::json::object toJSON(const targetTestResponse& r) {
    boost::json::object o;
    o["ok"] = r.OK;
    if (!r.Code.empty()) o["code"] = r.Code;
    if (r.StatusCode != 0) o["status_code"] = r.StatusCode;
    o["elapsed_ms"] = r.ElapsedMS;
    return o;
}

bool isTLSVerificationError(const lib::Error& err) { return lib::errorAs<lib::http::certificateError>(err) != nullptr; }

boost::asio::awaitable<targetTestResponse> server::testTarget(lib::Context ctx, std::string clientID, std::string scheme,
                                                              std::string host, std::int64_t port, bool skipVerify) {
    auto started = std::chrono::steady_clock::now();
    // Overwrites ElapsedMS on every result, which is why the values passed in carry 0 there.
    // Fractions are cut: 1.9 ms is reported as 1.
    auto stamp = [&](targetTestResponse r) {
        r.ElapsedMS = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                          .count();
        return r;
    };
    std::shared_ptr<relay::Netstack> netstack = netstackFactory ? netstackFactory(clientID) : nullptr;
    if (!netstack) co_return stamp(failed("client_unavailable"));

    // HEAD and the GET that may follow share this one deadline: if HEAD takes 3 seconds, GET has 2
    // left.
    lib::Context testCtx = ctx.withTimeout(testLimit);
    std::string address = lib::joinHostPort(host, std::to_string(port));
    // Only the syntax check matters here; the requests use scheme and address separately.
    if (!boost::urls::parse_absolute_uri(scheme + "://" + address)) co_return stamp(failed("target_invalid"));
    auto options = targetTransport(clientID, netstack, skipVerify, tlsSessions);
    options.responseHeaderTimeout = testLimit;
    lib::http::Transport transport(std::move(options));

    // Kept as an inner coroutine so that each of its early returns still passes through
    // transport.close() below.
    auto outcome = [&]() -> boost::asio::awaitable<targetTestResponse> {
        auto head = probe("HEAD", scheme, address);
        auto answer = co_await transport.roundTrip(testCtx, head);
        // 405 and 501 mean the server does not do HEAD, so GET is tried. Whatever status GET
        // brings is the one reported, and even a 404 or 500 counts as ok because the target
        // answered.
        if (answer && ((*answer)->status == 405 || (*answer)->status == 501)) {
            answer->reset();
            auto get = probe("GET", scheme, address);
            // Asks for the first byte only, to keep a large page from being sent.
            get.header.set("Range", "bytes=0-0");
            answer = co_await transport.roundTrip(testCtx, get);
        }
        if (!answer) co_return stamp(failed(classifyFailure(testCtx, answer.error())));
        char first;
        // The read's result is not examined: the status has already arrived, so an empty body
        // still counts as success.
        co_await (*answer)->readSome(boost::asio::buffer(&first, 1));
        co_return stamp({true, "", (*answer)->status, 0});
    };
    targetTestResponse result = co_await outcome();
    co_await transport.close();
    co_return result;
}

boost::asio::awaitable<void> server::handleTestTarget(ResponseWriter& w, Request& req) {
    auto caller = co_await authenticatedActor(w, req);
    if (!caller) co_return;
    targetTestRequest body;
    auto fields = jsonFields(body);
    if (!co_await readJSONBody(w, req, routeBodyLimit, fields)) co_return;
    auto target = validateTargetInput(body.Scheme, body.Host, body.Port, body.TLSInsecureSkipVerify);
    if (!target) {
        co_await writeValidationError(w, target.error());
        co_return;
    }
    std::string clientID = chosenClient(*caller, body.ClientID);
    jsonReply refusal;
    // Checked on the id chosenClient returned, the same one the test dials through, and not on the
    // raw field of the body.
    if (!co_await clientAllowed(*caller, clientID, refusal)) {
        co_await writeReply(w, refusal);
        co_return;
    }
    auto result = co_await testTarget(req.ctx, clientID, target->Scheme, target->Host, body.Port,
                                      body.TLSInsecureSkipVerify);
    // A failed test is still a 200, for example
    // {"ok":false,"code":"target_timeout","elapsed_ms":5001}.
    co_await writeJSON(w, 200, toJSON(result));
}

}  // namespace brevant
