// FEAT, MLSD and MLST on each real server: the features each one lists, MLSD
// listings read back by their facts in both modes, XFR_SET_MACHINE_LISTING
// that falls back to LIST where MLST is not offered (vsftpd), and the facts
// of an MLST reply through xfrCommand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utime.h>
#include <vector>

#include "support/library_test_support.h"
#include "support/real_servers.h"

using namespace xfrtest;
using namespace xfr::test;

namespace {

// What each server lists, of the features the library knows (plain
// sessions: no AUTH TLS but pure-ftpd's, which lists it all the same).
uint32_t listedFeatures(ServerKind kind) {
    // Every kind lists these, so they are the whole mask for vsftpd. XFR_FEATURE_KNOWN belongs to
    // each expected mask as well, because the test compares the full value and not single bits.
    const uint32_t common = XFR_FEATURE_KNOWN | XFR_FEATURE_EPSV | XFR_FEATURE_EPRT | XFR_FEATURE_SIZE |
                            XFR_FEATURE_MDTM | XFR_FEATURE_REST_STREAM;
    const uint32_t machine = XFR_FEATURE_MLST | XFR_FEATURE_UTF8 | XFR_FEATURE_MFMT;
    switch (kind) {
        case ServerKind::Vsftpd: return common;
        case ServerKind::Proftpd: return common | machine;
        case ServerKind::PureFtpd: return common | machine | XFR_FEATURE_AUTH_TLS;
        case ServerKind::Pyftpdlib: return common | machine;
    }
    // Reached only for a kind the switch does not name. The mask 0 then lacks even
    // XFR_FEATURE_KNOWN, and offersMlst answers false, so a new server kind needs its own case
    // above.
    return 0;
}

bool offersMlst(ServerKind kind) { return (listedFeatures(kind) & XFR_FEATURE_MLST) != 0; }

// Changes ASCII letters only, whatever the locale. Servers may spell a fact's value in either
// case, so "File" and "file" have to compare equal.
std::string lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string fact(const std::string& text, int32_t line, int32_t code) {
    char value[256];
    // The result is taken as the value's length and sets the size of the string, so no terminator
    // is looked for. The room passed is 255, one less than the array.
    const int32_t length = xfrExtract(text.c_str(), line, code, value, sizeof value - 1);
    return std::string(value, static_cast<size_t>(length));
}

// The number (from 1) of the listing's line whose name is name; 0 for none.
int32_t lineNamed(const std::string& listing, const std::string& name) {
    char whole[1024];
    // Code 0 is used only to see whether the line exists: the first line that yields no text ends
    // the search. The name has to match in full, so "sub" does not find a name that merely
    // contains it.
    for (int32_t line = 1; xfrExtract(listing.c_str(), line, 0, whole, sizeof whole - 1) > 0; ++line) {
        if (fact(listing, line, XFR_FACT_NAME) == name) return line;
    }
    return 0;
}

std::string featuresText() {
    char text[2048];
    xfrGetString(0, XFR_GET_FEATURES_TEXT, text, sizeof text - 1);
    return text;
}

// Runs each test once per server kind. Login is a separate step, not part of the constructor, so
// that a test can first prepare the server's files and change settings that must be in place
// before the session starts.
class RealServerFeatures : public ::testing::TestWithParam<ServerKind> {
protected:
    RealServerFeatures() { useShortWaits(5000); }
    // Must return void, because the ASSERT macros leave the function with a plain return.
    void login(const RealServer& server) {
        // The log is named before connecting, so that it holds the login dialogue the failure
        // message prints.
        ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0);
        xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
        ASSERT_EQ(xfrConnect(0, server.host().c_str(), server.user().c_str(), server.password().c_str()), 0)
            << readFile(logPath);
    }
    // Declared first and so destroyed last, after the library member is gone.
    SettingsGuard settingsGuard;
    AttachedLibrary library{1};
    TempDir dir;
    // The initialiser calls dir, so this member has to stay below it.
    std::string logPath = dir.file("features.log");
};

}  // namespace

TEST_P(RealServerFeatures, FeaturesListedAndUtf8Asked) {
    RealServer server(GetParam());
    XFR_REQUIRE_SERVER(server);
    xfrSetInteger(0, XFR_SET_UTF8, 1);
    login(server);
    // Equality of the whole mask fails on an extra feature as well as on a missing one.
    EXPECT_EQ(static_cast<uint32_t>(xfrGetInteger(0, XFR_GET_FEATURES)), listedFeatures(GetParam()))
        << featuresText();
    // In an FTP reply the hyphen after the code marks the first of several lines, as a feature
    // list has.
    EXPECT_EQ(featuresText().compare(0, 4, "211-"), 0) << featuresText();
    const std::string log = readFile(logPath);
    const bool utf8 = (listedFeatures(GetParam()) & XFR_FEATURE_UTF8) != 0;
    // Checked both ways: the command must be in the log where UTF8 is listed and must be absent
    // for vsftpd, although the setting is on for both.
    EXPECT_EQ(log.find("S: OPTS UTF8 ON") != std::string::npos, utf8) << log;
    // The session goes on as ever.
    char directory[64];
    EXPECT_EQ(xfrGetServerDir(0, directory, 63), 1) << readFile(logPath);
    EXPECT_EQ(xfrClose(0), 1);
}

TEST_P(RealServerFeatures, MachineListingsInBothModes) {
    RealServer server(GetParam());
    XFR_REQUIRE_SERVER(server);
    // The two names are hard to parse on purpose: in an MLSD line a semicolon ends each fact and
    // the first space starts the name, so both characters turn up again inside a name.
    ASSERT_TRUE(server.writeFile("a b.txt", "hello"));
    ASSERT_TRUE(server.writeFile("semi;colon.txt", "123456789"));
    ASSERT_TRUE(server.makeDirectory("sub"));
    ASSERT_TRUE(server.writeFile("sub/inner.bin", std::string(1000, 'i')));
    // Access time first, then modification time. MLSD gives times in UTC, so the modify fact
    // expected below is 20100131093005 in whatever time zone the test runs.
    const utimbuf times{1264930205, 1264930205};  // 2010-01-31 09:30:05 UTC
    ASSERT_EQ(::utime(server.path("a b.txt").c_str(), &times), 0);
    xfrSetInteger(0, XFR_SET_MACHINE_LISTING, 1);
    xfrSetInteger(0, XFR_SET_MACHINE_LIST_TYPES, 1);
    login(server);
    // Both modes use the same session and files; only the data connection changes.
    for (const int passive : {1, 0}) {
        SCOPED_TRACE(passive != 0 ? "passive" : "active");
        xfrSetInteger(0, XFR_SET_PASSIVE, passive);
        std::vector<char> buffer(65536, '\0');
        int32_t result = xfrGetList(0, XFR_LIST_MACHINE, buffer.data(), static_cast<int32_t>(buffer.size()));
        if (!offersMlst(GetParam())) {
            EXPECT_EQ(result, XFR_SERVER_ERROR) << "no MLSD here";
            // The setting falls back to LIST.
            result = xfrGetList(0, XFR_LIST_FULL, buffer.data(), static_cast<int32_t>(buffer.size()));
            const std::string listing(buffer.data());
            // On success the result is the listing's length. The string stops at the first NUL, so
            // equal sizes also show that the text is terminated exactly there.
            ASSERT_EQ(result, static_cast<int32_t>(listing.size())) << readFile(logPath);
            // The line end directly after LIST shows that the command went out without an
            // argument.
            EXPECT_NE(readFile(logPath).find("S: LIST\r\n"), std::string::npos);
            EXPECT_EQ(listing.find("type="), std::string::npos) << listing;
            EXPECT_NE(listing.find("a b.txt"), std::string::npos) << listing;
            continue;
        }
        std::string listing(buffer.data());
        ASSERT_EQ(result, static_cast<int32_t>(listing.size())) << readFile(logPath);
        int32_t line = lineNamed(listing, "a b.txt");
        ASSERT_GT(line, 0) << listing;
        EXPECT_EQ(lowered(fact(listing, line, XFR_FACT_TYPE)), "file");
        EXPECT_EQ(fact(listing, line, XFR_FACT_SIZE), "5");
        EXPECT_EQ(fact(listing, line, XFR_FACT_MODIFY), "20100131093005");
        // The size matches the nine bytes written only if the name was not cut at its semicolon.
        EXPECT_EQ(fact(listing, lineNamed(listing, "semi;colon.txt"), XFR_FACT_SIZE), "9") << listing;
        line = lineNamed(listing, "sub");
        ASSERT_GT(line, 0) << listing;
        EXPECT_EQ(lowered(fact(listing, line, XFR_FACT_TYPE)), "dir");
        // The full listing with an argument goes by MLSD here too.
        std::strcpy(buffer.data(), "sub");
        // The buffer works in both directions: "sub" is read from it as the argument, and the
        // listing then overwrites it.
        result = xfrGetList(0, XFR_LIST_FULL_ARG, buffer.data(), static_cast<int32_t>(buffer.size()));
        listing = buffer.data();
        ASSERT_EQ(result, static_cast<int32_t>(listing.size())) << readFile(logPath);
        EXPECT_EQ(fact(listing, lineNamed(listing, "inner.bin"), XFR_FACT_SIZE), "1000") << listing;
        EXPECT_EQ(lineNamed(listing, "a b.txt"), 0) << listing;
        EXPECT_NE(readFile(logPath).find("S: MLSD sub\r\n"), std::string::npos);
    }
    EXPECT_EQ(xfrClose(0), 1);
}

TEST_P(RealServerFeatures, MlstThroughCommand) {
    RealServer server(GetParam());
    XFR_REQUIRE_SERVER(server);
    ASSERT_TRUE(server.writeFile("a b.txt", "hello"));
    login(server);
    const int32_t result = xfrCommand(0, "MLST a b.txt");
    if (!offersMlst(GetParam())) {
        EXPECT_EQ(result, XFR_SERVER_ERROR);
        EXPECT_EQ(xfrClose(0), 1);
        return;
    }
    ASSERT_EQ(result, 0) << readFile(logPath);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 250);
    char reply[4096];
    xfrGetString(0, XFR_GET_REPLY_TEXT, reply, sizeof reply - 1);
    // The entry is the reply's second line, indented by one space.
    EXPECT_EQ(fact(reply, 2, XFR_FACT_SIZE), "5") << reply;
    EXPECT_EQ(lowered(fact(reply, 2, XFR_FACT_TYPE)), "file") << reply;
    const std::string name = fact(reply, 2, XFR_FACT_NAME);
    // Servers differ in the name they return: some repeat it as sent, others give the full path
    // from the login directory, which is "/" here.
    EXPECT_TRUE(name == "a b.txt" || name == "/a b.txt") << reply;
    EXPECT_EQ(xfrClose(0), 1);
}

INSTANTIATE_TEST_SUITE_P(All, RealServerFeatures, ::testing::ValuesIn(allServerKinds()), ServerCaseName());
