/*
 * Exercises the route snapshot through real files in a fresh temporary directory for each fixture
 * test: loading, validation, migration, and replacement under failure. A typical load test writes
 * JSON by hand, starts a server on it, then checks both the published routes and the bytes left on
 * disk. Two kinds of server serve this: one from the full start-up, which loads and writes back,
 * and a bare one on which a test calls load or write itself. The later tests make single steps of
 * a write fail, or kill the writing process, and then read the directory as a restart would.
 * Generation times differ from write to write, so byte comparisons blank them first.
 */
#include "cmd/brevant/snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "cmd/brevant/server.h"

namespace {

namespace fs = std::filesystem;
using brevant::route;
using brevant::server;

// Reads the bytes unchanged, since the tests compare whole files. A file that cannot be opened
// gives the same empty string as an empty file.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Replaces whatever the file held. The stream closes when the function returns, so the text is in
// the file before a server is started on it.
void writeText(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Names in the directory that start with the temporary prefix.
std::vector<std::string> temporaryFiles(const fs::path& dir) {
    // The iteration order is unspecified, so callers test for emptiness or remove each name and do
    // not depend on a position. A missing directory makes the iterator throw.
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(brevant::snapshotTempPrefix)) found.push_back(name);
    }
    return found;
}

// Where the "generated_at" value of a snapshot text stands: its offset and
// length, or the end of the text when it has none.
std::pair<std::size_t, std::size_t> generationTimeAt(const std::string& text) {
    // The space after the colon and the opening quote belong to the key, so this matches the
    // indented form the encoder writes. The offset returned is the first character of the value:
    // in the golden text the length is 20, for "2024-05-02T10:00:00Z".
    static const std::string key = R"("generated_at": ")";
    auto start = text.find(key);
    // An offset equal to the text's size is still valid for substr and erase. Without a generation
    // time, the two callers below thus get an empty string and an unchanged text instead of an
    // exception.
    if (start == std::string::npos) return {text.size(), 0};
    start += key.size();
    return {start, text.find('"', start) - start};
}

std::string generationTime(const std::string& text) {
    auto [start, length] = generationTimeAt(text);
    return text.substr(start, length);
}

// The snapshot text with its "generated_at" value blanked, for comparing
// two writes made at different times.
std::string withoutGenerationTime(std::string text) {
    // The quotes around the value stay, so a blanked text still ends in an empty "generated_at"
    // string, which is what the expected texts spell out.
    auto [start, length] = generationTimeAt(text);
    return text.erase(start, length);
}

// A valid stored route of owner user-1 with the given ID and name.
route storedRoute(std::string id, std::string name) {
    // The namespace has to be the one namespaceForUID derives from "user-1", and the host prefix
    // has to equal the name, or validateStoredRoute refuses the route. A test that changes the
    // owner must change the namespace with it.
    route r;
    r.ID = std::move(id);
    r.OwnerUID = "user-1";
    r.Namespace = "u-c6c289e49e9c";
    // Copied here and moved on the next line: swapping the two would leave the name with a
    // moved-from string.
    r.Name = name;
    r.HostPrefix = std::move(name);
    r.Enabled = true;
    r.ClientID = "peer-1";
    r.Scheme = "http";
    r.Host = "192.168.1.10";
    r.Port = 5000;
    return r;
}

// The same count gives equal maps on every call, so a test can compare a loaded table with a newly
// built one. IDs are padded to 24 hex digits, which makes their text order the numeric order: 10
// becomes 23 digits up to a final "a" and sorts after 9.
std::map<std::string, route> manyRoutes(int count) {
    std::map<std::string, route> routes;
    for (int i = 0; i < count; ++i) {
        route r = storedRoute(fmt::format("{:024x}", i), fmt::format("route-{}", i));
        r.Note = "a note long enough to make every route take some room in the file";
        routes[r.ID] = r;
    }
    return routes;
}

// Gives each test its own state directory. Use start() where the load and the write back are both
// under test, and bareServer() where a test needs one step alone or must set a member before
// writing.
class SnapshotStore : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/snapshot-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    // Removal is recursive because some tests put a directory where the snapshot file belongs.
    void TearDown() override { fs::remove_all(dir); }

    // A server on the test directory, built without start-up's load and write.
    std::unique_ptr<server> bareServer(std::string label = "fwd") const {
        // The routes table starts out empty, so writeSnapshot on a bare server writes no routes
        // until a test publishes some.
        auto s = std::make_unique<server>();
        s->stateDir = dir.string();
        s->baseLabel = std::move(label);
        return s;
    }

    // Start-up on the test directory: load, then write back.
    lib::Result<std::unique_ptr<server>> start(const std::string& label = "fwd") const {
        auto allowAll = [](brevant::actor, std::string) -> boost::asio::awaitable<bool> { co_return true; };
        return brevant::newServerWithPublicBaseURL(dir.string(), label, "https://" + label + ".home.example", allowAll);
    }

    // The name is spelled out instead of taken from snapshotFileName, so changing that constant
    // makes these tests fail: existing state directories hold files under this name.
    fs::path snapshotFile() const { return dir / "route-snapshot.json"; }

    fs::path dir;
};

// Written by hand in the file's layout, routes in ID order, so that a load
// and a rewrite must give back the same bytes (the generation time aside).
const std::string golden = R"({
  "version": 2,
  "base_label": "fwd",
  "routes": [
    {
      "id": "0a1b2c3d4e5f60718293a4b5",
      "owner_uid": "user-1",
      "namespace": "u-c6c289e49e9c",
      "name": "nas",
      "note": "café \u003cb\u003e \u0026 \u2028 \"quoted\"",
      "host_prefix": "nas",
      "enabled": true,
      "client_id": "peer-1",
      "scheme": "https",
      "host": "fd12::1",
      "port": 8443,
      "tls_insecure_skip_verify": true,
      "created_at": "2024-05-01T09:30:00.25Z"
    },
    {
      "id": "ffeeddccbbaa998877665544",
      "owner_uid": "user-2",
      "namespace": "u-d92b69cfb82c",
      "name": "printer-2",
      "host_prefix": "printer-2",
      "enabled": false,
      "client_id": "peer-2",
      "scheme": "http",
      "host": "localhost",
      "port": 631,
      "created_at": "2023-11-14T22:13:20.123456789Z"
    }
  ],
  "generated_at": "2024-05-02T10:00:00Z"
})";

// The golden text also fixes what is left out: its second route has no note and no TLS flag, so
// neither key may appear when it is written back. Its two creation times keep their fractions of
// two and nine digits.
TEST_F(SnapshotStore, LoadAndRewriteGiveBackTheSameBytes) {
    writeText(snapshotFile(), golden);
    auto s = start();
    ASSERT_TRUE(s) << lib::errorText(s.error());
    ASSERT_EQ((*s)->routesNow()->size(), 2u);
    EXPECT_EQ((*s)->routesNow()->at("0a1b2c3d4e5f60718293a4b5").Note, "caf\u00e9 <b> & \u2028 \"quoted\"");
    EXPECT_EQ(withoutGenerationTime(readText(snapshotFile())), withoutGenerationTime(golden));
    // Shows that start-up did write the file: the comparison above would also pass on a file
    // nobody had touched.
    EXPECT_NE(readText(snapshotFile()), golden) << "the generation time is the time of writing";
}

TEST_F(SnapshotStore, FirstStartWritesAnEmptySnapshot) {
    // Taken before start-up as the lower bound for the generation time. The check further down
    // compares whole seconds, so a start within the same second passes as equal.
    auto before = brevant::currentTime();
    auto s = start();
    ASSERT_TRUE(s) << lib::errorText(s.error());
    std::string text = readText(snapshotFile());
    EXPECT_EQ(withoutGenerationTime(text),
              "{\n  \"version\": 2,\n  \"base_label\": \"fwd\",\n  \"routes\": [],\n  \"generated_at\": \"\"\n}");
    auto written = generationTime(text);
    auto generatedAt = brevant::parseTimestamp(written);
    ASSERT_TRUE(generatedAt) << written;
    EXPECT_LE(before.seconds, generatedAt->seconds);
    EXPECT_TRUE(written.ends_with("Z"));
}

// The IDs go in unsorted and must come out in byte order, where upper case precedes lower case:
// "B0" comes before "a1". Names such as "rB0" would not pass a load, but writing does not validate
// them.
TEST_F(SnapshotStore, WritesRoutesSortedByID) {
    auto s = bareServer();
    std::map<std::string, route> routes;
    for (const char* id : {"b2", "a1", "c3", "B0"}) routes[id] = storedRoute(id, std::string("r") + id);
    ASSERT_FALSE(s->writeSnapshotLocked(routes));
    std::string text = readText(snapshotFile());
    std::vector<std::size_t> at;
    // The opening quote before id keeps "client_id" from matching. If no ID were found, four equal
    // npos values would still count as sorted, which is why the first offset is tested as well.
    for (const char* id : {"\"B0\"", "\"a1\"", "\"b2\"", "\"c3\""}) at.push_back(text.find(std::string("\"id\": ") + id));
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.front() != std::string::npos) << text;
}

// Both writes go through one server and so share its snapshotBuffer. If encodeSnapshot did not
// clear it, the second file would still contain the 50 routes of the first.
TEST_F(SnapshotStore, AWriteAfterALargerOneHoldsOnlyTheNewMap) {
    auto s = bareServer();
    ASSERT_FALSE(s->writeSnapshotLocked(manyRoutes(50)));
    ASSERT_FALSE(s->writeSnapshotLocked(manyRoutes(1)));

    // loadSnapshot adds to the routes a server already has, so a new server with an empty table
    // shows what the file holds and nothing else.
    auto reread = bareServer();
    ASSERT_FALSE(reread->loadSnapshot(readText(snapshotFile())));
    EXPECT_EQ(*reread->routesNow(), manyRoutes(1));
}

struct loadErrorCase {
    std::string content;
    std::string want;  // a whole message, or its start when it ends in "..."
};

TEST_F(SnapshotStore, MalformedFilesStopStartUpAndStayUntouched) {
    // Complete except for optional fields. The last case lists it twice: the name check runs
    // before an equal ID can replace the earlier route, so the result is a duplicate name and not
    // a replacement.
    const std::string validRoute = R"({"id":"r1","owner_uid":"user-1","namespace":"u-c6c289e49e9c","name":"nas",)"
                                   R"("host_prefix":"nas","client_id":"peer-1","scheme":"http","host":"10.0.0.5",)"
                                   R"("port":80})";
    // Ordered by the stage of loading that refuses them: JSON syntax, field types and times,
    // label, stored route, duplicate name. The cases for the last two stages have no base_label,
    // since an empty label fits any server and lets them get past the label check.
    loadErrorCase cases[] = {
        {"", "parse route snapshot: unexpected end of JSON input"},
        {" \n\t ", "parse route snapshot: unexpected end of JSON input"},
        {"{\"version\": 2,", "parse route snapshot: ..."},
        {"{\"version\": 2} {}", "parse route snapshot: invalid character after top-level value"},
        {"{\"version\": 2}x", "parse route snapshot: ..."},
        {"[]", "parse route snapshot: ..."},
        {R"({"version": "2"})", "parse route snapshot: ..."},
        {R"({"version": 2.5})", "parse route snapshot: ..."},
        {R"({"base_label": 7})", "parse route snapshot: ..."},
        {R"({"routes": {}})", "parse route snapshot: ..."},
        {R"({"routes": [7]})", "parse route snapshot: ..."},
        {R"({"routes": [{"port": "80"}]})", "parse route snapshot: ..."},
        {R"({"routes": [{"created_at": "2024-05-01 09:30:00"}]})",
         "parse route snapshot: parsing time \"2024-05-01 09:30:00\": not an RFC 3339 timestamp"},
        {R"({"generated_at": "now"})", "parse route snapshot: parsing time \"now\": not an RFC 3339 timestamp"},
        {R"({"base_label": "other"})", "route snapshot belongs to a different application label"},
        {R"({"base_label": "brevant"})", "route snapshot belongs to a different application label"},
        {R"({"routes": [{"id": "r\"1", "owner_uid": "user-1"}]})",
         R"(invalid stored route "r\"1": missing identity fields)"},
        {R"({"routes": [)" + validRoute + "," + validRoute + "]}", R"(duplicate route name "nas" in route snapshot)"},
    };
    for (const auto& c : cases) {
        writeText(snapshotFile(), c.content);
        auto s = start();
        ASSERT_FALSE(s) << c.content;
        std::string got = lib::errorText(s.error());
        // Compares the start without the three dots, for messages whose remainder is not fixed
        // here.
        if (c.want.ends_with("...")) {
            EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << got;
        } else {
            EXPECT_EQ(got, c.want) << c.content;
        }
        // A failed load must end start-up before the write back. Otherwise the table in memory,
        // which lacks the file's routes, would replace the file that someone still has to repair.
        EXPECT_EQ(readText(snapshotFile()), c.content);
        EXPECT_TRUE(temporaryFiles(dir).empty());
    }
}

// A bare null counts as an object with no keys: version 0, no label, no routes. Unknown keys are
// skipped both at the top level and inside a route, and since the file is encoded anew from the
// decoded fields, they are gone after the write back.
TEST_F(SnapshotStore, AcceptsNullAndUnknownKeysAndDropsTheUnknownOnRewrite) {
    const std::string cases[] = {
        "null",
        R"({"routes": null})",
        R"({"version": 2, "extra": {"deep": [1, 2]}, "routes": [{"id": "r1", "owner_uid": "user-1",)"
        R"( "namespace": "u-c6c289e49e9c", "name": "nas", "host_prefix": "nas", "client_id": "peer-1",)"
        R"( "scheme": "http", "host": "10.0.0.5", "port": 80, "colour": "blue"}]})",
    };
    // The case with a route has to stay last, because the check after the loop reads the file that
    // the final round left.
    for (const auto& content : cases) {
        writeText(snapshotFile(), content);
        auto s = start();
        ASSERT_TRUE(s) << content << ": " << lib::errorText(s.error());
        std::string text = readText(snapshotFile());
        EXPECT_EQ(text.find("extra"), std::string::npos);
        EXPECT_EQ(text.find("colour"), std::string::npos);
    }
    // A route without a creation time is written back with the zero time.
    EXPECT_NE(readText(snapshotFile()).find(R"("created_at": "0001-01-01T00:00:00Z")"), std::string::npos);
}

// Opening a directory for reading succeeds and the read then fails, hence "read" twice in the
// message: once from the wrapping and once as the failed operation. load accepts a missing file
// alone as a first start.
TEST_F(SnapshotStore, ReadErrorOtherThanAMissingFileStopsStartUp) {
    fs::create_directory(snapshotFile());
    auto s = start();
    ASSERT_FALSE(s);
    EXPECT_EQ(lib::errorText(s.error()), "read route snapshot: read " + snapshotFile().string() + ": is a directory");
}

// 11:30 at +02:00 is 09:30 in UTC. The twelve fraction digits are more than nanoseconds need, and
// the trailing zeros go when the time is written, leaving ".25Z".
TEST_F(SnapshotStore, OffsetsAndFractionDigitsLoadAsTheSameInstant) {
    route r = storedRoute("r1", "nas");
    writeText(snapshotFile(), R"({"routes": [{"id": "r1", "owner_uid": "user-1", "namespace": "u-c6c289e49e9c",)"
                              R"( "name": "nas", "host_prefix": "nas", "client_id": "peer-1", "scheme": "http",)"
                              R"( "host": "192.168.1.10", "port": 5000,)"
                              R"( "created_at": "2024-05-01T11:30:00.250000000000+02:00"}]})");
    ASSERT_TRUE(start());
    EXPECT_NE(readText(snapshotFile()).find(R"("created_at": "2024-05-01T09:30:00.25Z")"), std::string::npos);
}

// Keys match in any case, and the last one in the file wins: "PORT" after "port" gives 5001, and
// "note" after "NOTE" replaces "first". Each lone surrogate becomes U+FFFD, the three bytes ef bf
// bd.
TEST_F(SnapshotStore, LoneSurrogatesAndCaseVariantKeysLoadAsTheyAreRead) {
    writeText(snapshotFile(), R"({"routes": [{"id": "r1", "owner_uid": "user-1", "namespace": "u-c6c289e49e9c",)"
                              R"( "name": "nas", "NOTE": "first", "note": "\ud800 and \udfff", "Name": "nas",)"
                              R"( "host_prefix": "nas", "client_id": "peer-1", "scheme": "http",)"
                              R"( "host": "192.168.1.10", "port": 5000, "PORT": 5001}]})");
    auto s = start();
    ASSERT_TRUE(s) << lib::errorText(s.error());
    const route& r = (*s)->routesNow()->at("r1");
    EXPECT_EQ(r.Note, "\xef\xbf\xbd and \xef\xbf\xbd");
    EXPECT_EQ(r.Port, 5001);
    // Written back as U+FFFD, it loads again.
    EXPECT_NE(readText(snapshotFile()).find("\"note\": \"\xef\xbf\xbd and \xef\xbf\xbd\""), std::string::npos);
    // The second start reads the file the first one wrote, with the replacement characters now
    // stored literally.
    EXPECT_TRUE(start());
}

// Each of the ten tests of a stored route, in order; a route that breaks
// two reports the earlier.
TEST(ValidateStoredRoute, TestsInOrder) {
    // Several cases break two rules at once, and the expected text names the one tested first. A
    // namespace of zeros together with a note of 201 characters, for example, has to report the
    // namespace. Moving a check in validateStoredRoute shows up here.
    struct {
        std::string what;
        std::function<void(route&)> change;
        // The length cases need a label of 31 bytes. With a name of 32 bytes and the one byte that
        // joins them, the sum is 64 and refused; a name of 31 gives 63 and passes. The 32-byte
        // name also holds a double hyphen, so the case fixes that length is tested before the
        // name.
        std::string label = "fwd";
        // Empty for a route that must pass, since errorText gives an empty string when there is no
        // error.
        std::string want;
    } cases[] = {
        {"valid", [](route&) {}, "fwd", ""},
        {"no ID", [](route& r) { r.ID.clear(); r.ClientID.clear(); }, "fwd", "missing identity fields"},
        {"no owner", [](route& r) { r.OwnerUID.clear(); }, "fwd", "missing identity fields"},
        {"no namespace", [](route& r) { r.Namespace.clear(); }, "fwd", "missing identity fields"},
        {"no client", [](route& r) { r.ClientID.clear(); r.Namespace = "u-000000000000"; }, "fwd", "invalid client ID"},
        {"client of 129 bytes", [](route& r) { r.ClientID.assign(129, 'c'); }, "fwd", "invalid client ID"},
        {"client of 128 bytes", [](route& r) { r.ClientID.assign(128, 'c'); }, "fwd", ""},
        {"foreign namespace", [](route& r) { r.Namespace = "u-000000000000"; r.Note.assign(201, 'n'); }, "fwd",
         "invalid namespace"},
        {"long note", [](route& r) { r.Note.assign(201, 'n'); r.HostPrefix = "x"; }, "fwd", "note is too long"},
        {"note of 200", [](route& r) { r.Note.assign(200, 'n'); }, "fwd", ""},
        {"other host prefix", [](route& r) { r.HostPrefix = "nas-x"; }, "fwd", "invalid host prefix"},
        {"long other host prefix", [](route& r) { r.HostPrefix.assign(70, 'x'); }, "fwd", "invalid host prefix"},
        {"host label of 64", [](route& r) { r.Name = r.HostPrefix = "a--" + std::string(29, 'a'); }, std::string(31, 'b'),
         "host label exceeds 63 characters"},
        {"host label of 63", [](route& r) { r.Name = r.HostPrefix = std::string(31, 'a'); }, std::string(31, 'b'), ""},
        {"double hyphen", [](route& r) { r.Name = r.HostPrefix = "a--b"; r.Scheme = "ftp"; }, "fwd",
         "invalid route name"},
        {"upper-case name", [](route& r) { r.Name = r.HostPrefix = "NAS"; }, "fwd", "invalid route name"},
        {"upper-case scheme", [](route& r) { r.Scheme = "HTTP"; r.TLSInsecureSkipVerify = true; }, "fwd",
         "invalid scheme"},
        {"scheme with blanks", [](route& r) { r.Scheme = " http"; }, "fwd", "invalid scheme"},
        {"TLS flag with http", [](route& r) { r.TLSInsecureSkipVerify = true; r.Port = 0; }, "fwd",
         "tls_insecure_skip_verify requires https"},
        {"upper-case host", [](route& r) { r.Host = "LOCALHOST"; }, "fwd", "invalid target"},
        {"public host", [](route& r) { r.Host = "8.8.8.8"; }, "fwd", "invalid target"},
        {"port 0", [](route& r) { r.Port = 0; }, "fwd", "invalid target"},
        {"port 65536", [](route& r) { r.Port = 65536; }, "fwd", "invalid target"},
        {"disabled, no creation time", [](route& r) { r.Enabled = false; }, "fwd", ""},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so that one case's changes do not reach the next.
        route r = storedRoute("r1", "nas");
        c.change(r);
        EXPECT_EQ(lib::errorText(brevant::validateStoredRoute(c.label, r)), c.want) << c.what;
    }
}

// The prefix "nas-x" is not the name, two hyphens and the namespace, so migration leaves it alone
// and validation sees it as stored.
TEST_F(SnapshotStore, LoadReportsTheStoredRouteThatFails) {
    writeText(snapshotFile(), R"({"routes": [{"id": "r1", "owner_uid": "user-1", "namespace": "u-c6c289e49e9c",)"
                              R"( "name": "nas", "host_prefix": "nas-x", "client_id": "peer-1", "scheme": "http",)"
                              R"( "host": "10.0.0.5", "port": 80}]})");
    auto s = bareServer();
    EXPECT_EQ(lib::errorText(s->load()), R"(invalid stored route "r1": invalid host prefix)");
}

// A route element as earlier versions wrote it.
std::string routeElement(std::string_view id, std::string_view name, std::string_view hostPrefix, bool enabled) {
    // Doubled braces are how the format string writes single ones. The arguments go in without
    // JSON escaping, so they must not contain quotes or backslashes.
    return fmt::format(R"({{"id": "{}", "owner_uid": "user-1", "namespace": "u-c6c289e49e9c", "name": "{}",)"
                       R"( "host_prefix": "{}", "enabled": {}, "client_id": "peer-1", "scheme": "http",)"
                       R"( "host": "10.0.0.5", "port": 80}})",
                       id, name, hostPrefix, enabled);
}

// Each file stores the route as disabled. Below version 2 the flag is ignored and the route loads
// enabled, and a missing version counts as 0. Version 3 is accepted with its flag kept, but the
// write back still labels the file version 2.
TEST_F(SnapshotStore, MigratesEnabledFlagsOfEarlierVersions) {
    struct {
        std::string version;  // the "version" member, or none
        bool enabled;
    } cases[] = {{R"("version": 1,)", true}, {"", true}, {R"("version": -3,)", true},
                 {R"("version": 2,)", false}, {R"("version": 3,)", false}};
    for (const auto& c : cases) {
        // The version member brings its own trailing comma, so leaving it out still gives valid
        // JSON.
        writeText(snapshotFile(), "{" + c.version + R"( "routes": [)" + routeElement("r1", "nas", "nas", false) + "]}");
        auto s = start();
        ASSERT_TRUE(s) << lib::errorText(s.error());
        EXPECT_EQ((*s)->routesNow()->at("r1").Enabled, c.enabled) << c.version;
        std::string text = readText(snapshotFile());
        EXPECT_TRUE(text.starts_with("{\n  \"version\": 2,")) << text;
        EXPECT_NE(text.find(c.enabled ? "\"enabled\": true" : "\"enabled\": false"), std::string::npos);
    }
}

// The file already says version 2: this repair depends on the prefix alone and not on the version.
TEST_F(SnapshotStore, MigratesHostPrefixesThatCarryTheNamespace) {
    writeText(snapshotFile(), R"({"version": 2, "routes": [)" +
                                  routeElement("r1", "nas", "nas--u-c6c289e49e9c", true) + "]}");
    auto s = start();
    ASSERT_TRUE(s) << lib::errorText(s.error());
    EXPECT_EQ((*s)->routesNow()->at("r1").HostPrefix, "nas");
    EXPECT_NE(readText(snapshotFile()).find("\"host_prefix\": \"nas\","), std::string::npos);

    // The suffix here is another namespace than the route's own, so the prefix is not shortened
    // and validation refuses it.
    writeText(snapshotFile(), R"({"routes": [)" + routeElement("r1", "nas", "nas--u-000000000000", true) + "]}");
    EXPECT_EQ(lib::errorText(start().error()), R"(invalid stored route "r1": invalid host prefix)");
}

// The exception works in one direction: "ostrel" reads files labelled "brevant" or "brevantd",
// while a server labelled "brevant" refuses one from "ostrel". Labels are compared with case, so
// "FWD" does not fit "fwd".
TEST_F(SnapshotStore, AcceptsTheEarlierLabelsOnlyForOstrel) {
    struct {
        std::string fileLabel, serverLabel;
        bool accepted;
    } cases[] = {
        {"", "fwd", true},          {"fwd", "fwd", true},        {"brevant", "ostrel", true},
        {"brevantd", "ostrel", true}, {"brevant", "fwd", false},  {"brevantd", "brevant", false},
        {"other", "ostrel", false}, {"ostrel", "brevant", false}, {"FWD", "fwd", false},
    };
    for (const auto& c : cases) {
        writeText(snapshotFile(), R"({"version": 2, "base_label": ")" + c.fileLabel + R"(", "routes": []})");
        auto s = start(c.serverLabel);
        EXPECT_EQ(bool(s), c.accepted) << c.fileLabel << " into " << c.serverLabel;
        if (s) {
            // The write back puts the server's own label in the file, so once "ostrel" has started
            // on an earlier label, the next start finds its own.
            EXPECT_NE(readText(snapshotFile()).find("\"base_label\": \"" + c.serverLabel + "\""), std::string::npos);
        }
    }
}

// A name is checked against the routes kept so far before an equal ID replaces anything. Repeating
// both ID and name therefore fails, while r1 as "nas" and then as "cam" leaves "cam" alone.
TEST_F(SnapshotStore, DuplicateNamesFailAndLaterDuplicateIDsReplace) {
    struct {
        std::string what;
        std::vector<std::string> elements;
        std::string want;  // error text, or the names loaded joined by ","
    } cases[] = {
        {"same name, other IDs",
         {routeElement("r1", "nas", "nas", true), routeElement("r2", "nas", "nas", true)},
         R"(duplicate route name "nas" in route snapshot)"},
        {"same name after migration",
         {routeElement("r1", "nas", "nas", true), routeElement("r2", "nas", "nas--u-c6c289e49e9c", true)},
         R"(duplicate route name "nas" in route snapshot)"},
        {"same ID and name", {routeElement("r1", "nas", "nas", true), routeElement("r1", "nas", "nas", true)},
         R"(duplicate route name "nas" in route snapshot)"},
        {"same ID, other name", {routeElement("r1", "nas", "nas", true), routeElement("r1", "cam", "cam", true)}, "cam"},
        // Once replaced, the earlier route's name is free again.
        {"name of a replaced route",
         {routeElement("r1", "nas", "nas", true), routeElement("r1", "cam", "cam", true),
          routeElement("r2", "nas", "nas", true)},
         "cam,nas"},
    };
    for (const auto& c : cases) {
        std::string content = R"({"version": 2, "routes": [)";
        for (std::size_t i = 0; i < c.elements.size(); ++i) content += (i ? "," : "") + c.elements[i];
        writeText(snapshotFile(), content + "]}");
        auto s = bareServer();
        std::string got = lib::errorText(s->load());
        if (got.empty()) {
            // Joined in ID order, the order of the map: "cam,nas" means r1 is "cam" and r2 is
            // "nas".
            for (const auto& [id, r] : *s->routesNow()) got += (got.empty() ? "" : ",") + r.Name;
        }
        EXPECT_EQ(got, c.want) << c.what;
    }
}

// The mask drops the file type and keeps the permission bits with the setuid, setgid and sticky
// bits, so one of those set by mistake would show too.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// A umask of 0777 takes every permission bit from the mode given to open. The file still ends at
// 0600 because fchmod sets the mode on the open descriptor, where the umask has no say.
TEST_F(SnapshotStore, FileIsPrivateWhateverTheUmask) {
    for (mode_t mask : {mode_t{077}, mode_t{0}, mode_t{0777}}) {
        mode_t old = ::umask(mask);
        auto s = bareServer();
        s->publishRoutes(manyRoutes(3));
        // The error is kept and checked after the umask is restored: a failed assertion returns at
        // once and would leave the mask set for the whole process.
        lib::Error err = s->writeSnapshot();
        ::umask(old);
        ASSERT_FALSE(err) << lib::errorText(err);
        EXPECT_EQ(modeOf(snapshotFile()), 0600u) << "umask " << std::oct << mask;
        EXPECT_TRUE(temporaryFiles(dir).empty());
    }
}

// A directory in the target's place makes the rename fail, the last step, when the temporary file
// is complete and closed. Its path is not cleared yet, so the destructor still unlinks it.
TEST_F(SnapshotStore, FailedRenameLeavesNoTemporaryFile) {
    fs::create_directory(snapshotFile());
    auto s = bareServer();
    std::string err = lib::errorText(s->writeSnapshot());
    EXPECT_THAT(err, testing::MatchesRegex("replace route snapshot: rename " + dir.string() +
                                           R"(/\.route-snapshot-[0-9]+ )" + snapshotFile().string() +
                                           ": is a directory"));
    EXPECT_TRUE(temporaryFiles(dir).empty());
    EXPECT_TRUE(fs::is_directory(snapshotFile()));
}

// Creation tries another name only when one is already taken. A missing directory is reported on
// the first try, with the temporary path in the message.
TEST_F(SnapshotStore, MissingStateDirectoryFailsTheCreation) {
    auto s = bareServer();
    s->stateDir = (dir / "gone").string();
    std::string err = lib::errorText(s->writeSnapshot());
    EXPECT_THAT(err, testing::MatchesRegex("create temporary snapshot: open " + dir.string() +
                                           R"(/gone/\.route-snapshot-[0-9]+: no such file or directory)"));
}

// A full disk: a small file system of its own fills up during the write.
TEST_F(SnapshotStore, FullDiskLeavesTheOldFileIntact) {
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    }
    // Unmounts when the test body ends, also when an assertion returns early, and so before
    // TearDown removes the directory. MNT_DETACH takes the mount away even while something still
    // uses it.
    struct unmount {
        const fs::path& dir;
        ~unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmountLater{dir};

    auto s = bareServer();
    ASSERT_FALSE(s->writeSnapshotLocked(manyRoutes(2)));
    std::string before = readText(snapshotFile());

    // The old snapshot keeps its room on the small file system while the new one is written beside
    // it, so the write runs out of space before any rename.
    std::string err = lib::errorText(s->writeSnapshotLocked(manyRoutes(500)));  // far more than 64 KiB
    EXPECT_THAT(err, testing::MatchesRegex("write temporary snapshot: write " + dir.string() +
                                           R"(/\.route-snapshot-[0-9]+: no space left on device)"));
    EXPECT_EQ(readText(snapshotFile()), before);
    // Removing the partial file is also what frees the space for the write that follows.
    EXPECT_TRUE(temporaryFiles(dir).empty());

    // Once there is room again, writing works.
    EXPECT_FALSE(s->writeSnapshotLocked(manyRoutes(5)));
}

// The directory flush after the rename fails: the change is refused, and
// the file holds the table still served, as a restart would load it.
TEST_F(SnapshotStore, AFailedDirectoryFlushPutsThePreviousTableBack) {
    auto s = bareServer();
    // The restore encodes the published table, not the one from the last write. Without this line
    // the file would be put back with no routes at all.
    s->publishRoutes(manyRoutes(2));
    ASSERT_FALSE(s->writeSnapshotLocked(*s->routesNow()));
    int flushes = 0;
    // Replaces the server's directory flush. The writes and renames stay real, so at the time of
    // the failure the file on disk already holds the five new routes.
    s->syncStateDirectory = [&](const std::string& d) -> lib::Error {
        // The change's flush fails; the restore's goes through.
        if (++flushes == 1) return lib::pathError("sync", d, EIO);
        return brevant::syncDirectory(d);
    };
    std::string err = lib::errorText(s->writeSnapshotLocked(manyRoutes(5)));
    EXPECT_EQ(err, "sync state directory: sync " + dir.string() + ": input/output error");
    // One flush for the change and one for the restored file, which needs its rename made lasting
    // just as much.
    EXPECT_EQ(flushes, 2);
    auto restarted = bareServer();
    ASSERT_FALSE(restarted->loadSnapshot(readText(snapshotFile())));
    EXPECT_EQ(restarted->routesNow()->size(), 2u);
    EXPECT_TRUE(temporaryFiles(dir).empty());
}

// The state directory is given through a name that the system cannot
// follow the way the path is cleaned: the file goes where the cleaned path
// says, and so must the flush that makes its rename last.
TEST_F(SnapshotStore, TheFlushedDirectoryIsTheOneThatHoldsTheFile) {
    // A regular file cannot be walked through, so the system refuses "file/..", while lexical
    // cleaning reduces it to the test directory. Flushing the setting as given would fail here
    // although the file was written.
    std::ofstream(dir / "file").put('x');
    auto s = bareServer();
    s->stateDir = (dir / "file" / "..").string();
    lib::Error err = s->writeSnapshotLocked(manyRoutes(2));
    ASSERT_FALSE(err) << lib::errorText(err);
    auto restarted = bareServer();
    ASSERT_FALSE(restarted->load());
    EXPECT_EQ(restarted->routesNow()->size(), 2u);
}

// Waits until a write of the child has its temporary file open, or a second
// has passed.
void awaitTemporaryFile(const fs::path& dir) {
    // Polls without sleeping, so that the kill follows closely on the creation of the file. The
    // deadline keeps a writer that never creates one from hanging the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (temporaryFiles(dir).empty() && std::chrono::steady_clock::now() < deadline) {
    }
}

// A process killed at any moment of a write leaves the old file or the new
// one, complete: never a torn one. The writer alternates between two route
// sets of different sizes in a loop and is killed at random moments, and
// every other time just as a write has created its temporary file.
TEST_F(SnapshotStore, KilledWriterLeavesACompleteFile) {
    auto small = manyRoutes(20);
    auto large = manyRoutes(400);
    auto writer = bareServer();
    // Puts a complete file in place before the first kill. load treats a missing file as an empty
    // table, which equals neither set and would fail the first round.
    ASSERT_FALSE(writer->writeSnapshotLocked(small));

    std::mt19937 random(std::random_device{}());
    // A write takes from about 2 to 20 ms here, most of it in fsync.
    std::uniform_int_distribution<int> delayMicros(0, 30000);
    int killedMidWrite = 0;
    for (int round = 0; round < 100; ++round) {
        pid_t child = ::fork();
        // Has to stop the test before the kill below: a failed fork returns -1, and kill takes
        // that as every process it may signal.
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The loop has no exit, so the child never gets to the rest of the test or to
            // TearDown, which would delete the directory the parent is using.
            for (bool useLarge = true;; useLarge = !useLarge) {
                writer->writeSnapshotLocked(useLarge ? large : small);
            }
        }
        if (round % 2 == 0) ::usleep(static_cast<useconds_t>(delayMicros(random)));
        else awaitTemporaryFile(dir);
        ::kill(child, SIGKILL);
        int status = 0;
        // Once the child is reaped, no write is in progress, so the load and the cleanup below see
        // a directory that no longer changes.
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        auto reader = bareServer();
        lib::Error err = reader->load();
        ASSERT_FALSE(err) << "after kill " << round << ": " << lib::errorText(err);
        auto loaded = reader->routesNow();
        ASSERT_TRUE(*loaded == small || *loaded == large) << loaded->size() << " routes";
        // Leftovers of killed writes are ignored by load; clear them so the
        // next round shows its own.
        auto leftovers = temporaryFiles(dir);
        killedMidWrite += leftovers.empty() ? 0 : 1;
        for (const auto& name : leftovers) fs::remove(dir / name);
    }
    // The kills must have hit writes in progress, or the test shows nothing.
    EXPECT_GT(killedMidWrite, 25);
}

}  // namespace
