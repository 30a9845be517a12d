// FEAT after the login and OPTS UTF8 ON, against the scripted server: the
// features read from replies of every shape, refusals that leave the login
// standing, and a login that sends nothing new while the settings are off.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/library_test_support.h"
#include "support/scripted_server.h"

using namespace xfrtest;
using namespace xfr::test;

namespace {

// Who carries the connect to its end: xfrConnect itself (AutoCall), the test through repeated
// xfrDriver calls (Driver), or xfrConnect with the classic timing setting on (Classic). Each
// TEST_P below runs once under each of them.
enum class Drive { AutoCall, Driver, Classic };

// The names become part of the test names, so they must stay distinct and hold nothing but
// letters, digits and underscores, as googletest demands.
std::string driveName(const ::testing::TestParamInfo<Drive>& info) {
    switch (info.param) {
        case Drive::AutoCall: return "AutoCall";
        case Drive::Driver: return "Driver";
        case Drive::Classic: return "ClassicTiming";
    }
    return "";
}

class Features : public ::testing::TestWithParam<Drive> {
protected:
    // The members are built before this body runs, so the library is already attached when the
    // first setting is changed.
    Features() {
        // Classic timing's pauses under Wine, beside other suites on two
        // CPUs, took the PASS reply past a 1.5 s wait once: waits only
        // bound failures here, so they may be long.
        useShortWaits(5000);
        if (GetParam() == Drive::Classic) xfrSetInteger(0, XFR_SET_CLASSIC_TIMING, 1);
    }
    // The order of these members matters: the guard is built first and destroyed last, around the
    // library's whole life, and logPath is made from dir, which must stand before it.
    SettingsGuard settingsGuard;
    AttachedLibrary library{1};
    TempDir dir;
    std::string logPath = dir.file("features.log");

    // xfrConnect to the server, driven as the parameter says: its result.
    int32_t connect(const ScriptedServer& server, const char* user = "bob", const char* password = "secret") {
        // Each scripted server has a port of its own, so the setting is renewed for every connect,
        // also when one test runs several servers.
        xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
        // With auto call off, xfrConnect returns 0 once the connect is set up and the loop below
        // does the rest. Under the other two drives its result is already the final one.
        xfrSetInteger(0, XFR_SET_AUTO_CALL, GetParam() == Drive::Driver ? 0 : 1);
        int32_t result = xfrConnect(0, "127.0.0.1", user, password);
        if (GetParam() != Drive::Driver || result != 0) return result;
        // A result above 0 means there is more to do, so 1 starts the loop; 0 ends it as done, and
        // a negative value ends it as the error to return. If the 20000 calls run out, the
        // positive result is returned and fails the caller's comparison.
        result = 1;
        for (int calls = 0; calls < 20000 && result > 0; ++calls) {
            const int32_t before = result;
            result = xfrDriver(0);
            // The same result twice running means the state is waiting for the server. The pause
            // keeps the loop from using up its calls in no time: 20000 of them with 1 ms each last
            // at least 20 seconds.
            if (result == before) xfr::platform::sleepMs(1);
        }
        // Back on, because the tests go on with calls such as xfrHello that must finish before
        // they return.
        xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
        return result;
    }
    // ASSERT_GT leaves this helper alone when it fails; the calling test records the failure and
    // runs on.
    void openLog() { ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0); }
    // Compares whole lines, after taking off the stamp where a line has one, so part of a message
    // does not count as found.
    bool logHas(const std::string& text) {
        for (const std::string& line : readLogLines(logPath)) {
            if ((hasStamp(line) ? unstamped(line) : line) == text) return true;
        }
        return false;
    }
    static std::string featuresText() {
        char text[2048];
        // One byte less than the array is offered, which leaves room for the terminator.
        xfrGetString(0, XFR_GET_FEATURES_TEXT, text, sizeof text - 1);
        return text;
    }
};

// Set whenever FEAT was answered with 211, even if nothing was listed. It tells "the server named
// no features" (this bit alone) from "nothing is known" (0), which is what a refusal leaves.
constexpr uint32_t kKnown = XFR_FEATURE_KNOWN;

}  // namespace

TEST_P(Features, RepliesOfEveryShape) {
    // SIZE stands at the head of the list and MDTM behind 10000 bytes of filler. The expected bits
    // hold SIZE without MDTM, so they show that the features come from the kept part and that the
    // lost end does no harm.
    std::string longList = "211-Features:\r\n SIZE\r\n";
    while (longList.size() < 10000) longList += " X-VENDOR-EXTENSION-WITH-A-LONG-NAME\r\n";
    longList += " MDTM\r\n211 End\r\n";  // beyond what the reply reader keeps
    // The features are the exact bits expected, so a near name such as EPSVX or SIZ taken for a
    // known one fails the case as surely as a missed one. A reply other than 211 gives 0, positive
    // or not.
    const struct Case {
        const char* what;
        std::string reply;
        uint32_t features;
    } cases[] = {
        {"all known, odd spacing, tabs, case, unknown ones",
         "211-Extensions supported:\r\n EPRT\r\n   epsv\r\n\tMLST type*;size*;modify*;perm*;UNIX.mode*;\r\n"
         " Utf8\r\n  SIZE \r\n MDTM\r\n REST STREAM\r\n AUTH TLS\r\n MFMT\r\n LANG EN*\r\n TVFS\r\n"
         " XCRC \"filename\" SP EP\r\n211 End\r\n",
         kKnown | XFR_FEATURE_EPRT | XFR_FEATURE_EPSV | XFR_FEATURE_MLST | XFR_FEATURE_UTF8 | XFR_FEATURE_SIZE |
             XFR_FEATURE_MDTM | XFR_FEATURE_REST_STREAM | XFR_FEATURE_AUTH_TLS | XFR_FEATURE_MFMT},
        {"REST without STREAM, AUTH without TLS, near names",
         "211-Features\r\n REST\r\n AUTH SSL\r\n EPSVX\r\n SIZ\r\n MLSD\r\n211 End\r\n", kKnown | XFR_FEATURE_MLST},
        {"the code on every line", "211-Features:\r\n211-MDTM\r\n211-SIZE\r\n211 End\r\n",
         kKnown | XFR_FEATURE_MDTM | XFR_FEATURE_SIZE},
        {"AUTH among other mechanisms", "211-Features:\r\n AUTH SSL;TLS-C;TLS\r\n211 End\r\n",
         kKnown | XFR_FEATURE_AUTH_TLS},
        {"one line, no list", "211 No features\r\n", kKnown},
        {"LF line ends", "211-Features:\n UTF8\n211 End\n", kKnown | XFR_FEATURE_UTF8},
        {"10 KB: what the reader keeps", longList, kKnown | XFR_FEATURE_SIZE},
        {"refused", "502 Command not implemented\r\n", 0},
        {"unknown command", "500 'FEAT': command not understood\r\n", 0},
        {"no list but positive", "200 OK\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The NOOP after FEAT checks that the whole reply was consumed. Lines left over from a
        // long list would otherwise be taken for the answer to the next command.
        ScriptedServer server({Send("220 Ready\r\n"), Login("bob", "secret"), Expect("FEAT"), Send(c.reply),
                               Expect("NOOP"), Send("200 Still here\r\n"), Silence()});
        xfrSetInteger(0, XFR_SET_READ_FEATURES, 1);
        // A refused FEAT must still give 0 here: the login stands, and the refusal shows in the
        // feature bits alone.
        ASSERT_EQ(connect(server), 0) << server.report();
        EXPECT_EQ(static_cast<uint32_t>(xfrGetInteger(0, XFR_GET_FEATURES)), c.features);
        // The reply as it came, cut to the record's room.
        const std::string kept = c.reply.substr(0, std::min<size_t>(c.reply.size(), xfr::kFeaturesTextSize - 1));
        // Short replies must be stored whole. For the 10 KB one the reader may keep less than the
        // record has room for, so the stored text is held to being the beginning of the reply,
        // whatever its length.
        if (c.reply.size() < 4000) EXPECT_EQ(featuresText(), kept);
        else EXPECT_EQ(featuresText(), kept.substr(0, featuresText().size()));
        // The last byte of the room belongs to the terminator.
        EXPECT_LE(featuresText().size(), xfr::kFeaturesTextSize - 1);
        // The session goes on whatever FEAT said.
        EXPECT_EQ(xfrHello(0), 0) << server.report();
        EXPECT_TRUE(server.waitFinished(2000)) << server.report();
        // The next case connects on the same channel to a server of its own, so this session is
        // ended first.
        xfrAbort(0);
    }
}

TEST_P(Features, OffSendsNothingNewAndANewSessionForgets) {
    {
        ScriptedServer server({Send("220 Ready\r\n"), Login("bob", "secret"), Expect("FEAT"),
                               Send("211-Features:\r\n UTF8\r\n MLST type*;\r\n211 End\r\n"), Silence()});
        // XFR_SET_READ_FEATURES is not set in this test, so the FEAT that the script expects is
        // owed to this setting alone.
        xfrSetInteger(0, XFR_SET_MACHINE_LISTING, 1);  // any of the three reads FEAT
        ASSERT_EQ(connect(server), 0) << server.report();
        EXPECT_EQ(xfrGetInteger(0, XFR_GET_FEATURES), static_cast<int32_t>(kKnown | XFR_FEATURE_UTF8 | XFR_FEATURE_MLST));
        // The last reply is FEAT's 211 and not the 230 of PASS, so FEAT was the last command of
        // the connect.
        EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 211);
        EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    }
    xfrSetInteger(0, XFR_SET_MACHINE_LISTING, 0);
    ScriptedServer server({Send("220 Ready\r\n"), Login("bob", "secret"), Expect("NOOP"), Send("200 OK\r\n"),
                           Silence()});
    // Opened after the first session, so the search for "Features" at the end sees the second
    // session's lines and not the first one's.
    openLog();
    ASSERT_EQ(connect(server), 0) << server.report();
    // Not even the known bit may be left from the session before: what one server listed says
    // nothing about the next.
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_FEATURES), 0);
    EXPECT_EQ(featuresText(), "");
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 230);
    EXPECT_EQ(xfrHello(0), 0);
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    // The exact list of commands proves that nothing was slipped in between PASS and NOOP.
    EXPECT_EQ(server.received(), (std::vector<std::string>{"USER bob", "PASS secret", "NOOP"}));
    EXPECT_EQ(readFile(logPath).find("Features"), std::string::npos);
}

TEST_P(Features, FeaturesAfterTheGreetingOrAUserWithoutPassword) {
    {
        ScriptedServer server({Send("220 Ready\r\n"), Expect("FEAT"), Send("211-Features:\r\n SIZE\r\n211 End\r\n"),
                               Silence()});
        // Stays on for all three sessions of this test, so the missing FEAT in the last one comes
        // from the login that was not completed.
        xfrSetInteger(0, XFR_SET_READ_FEATURES, 1);
        // With an empty user no USER goes out, and the script expects FEAT straight after the
        // greeting.
        ASSERT_EQ(connect(server, "", ""), 0) << server.report();
        EXPECT_EQ(xfrGetInteger(0, XFR_GET_FEATURES), static_cast<int32_t>(kKnown | XFR_FEATURE_SIZE));
        EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    }
    {
        // USER answered 230: logged in without PASS.
        ScriptedServer server({Send("220 Ready\r\n"), Expect("USER anon"), Send("230 In\r\n"), Expect("FEAT"),
                               Send("211 No features\r\n"), Silence()});
        ASSERT_EQ(connect(server, "anon", ""), 0) << server.report();
        EXPECT_EQ(xfrGetInteger(0, XFR_GET_FEATURES), static_cast<int32_t>(kKnown));
        EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    }
    // USER answered 331 and no password to send: not logged in, no FEAT.
    ScriptedServer server({Send("220 Ready\r\n"), Expect("USER anon"), Send("331 Password?\r\n"), Expect("NOOP"),
                           Send("200 OK\r\n"), Silence()});
    ASSERT_EQ(connect(server, "anon", ""), 0) << server.report();
    // FEAT was not asked, so the known bit is missing too. The script has NOOP right after the
    // 331, and a FEAT sent there would not match it.
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_FEATURES), 0);
    EXPECT_EQ(xfrHello(0), 0) << server.report();
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
}

TEST_P(Features, Utf8OptionWhereListedAndItsRefusal) {
    const std::string withUtf8 = "211-Features:\r\n UTF8\r\n211 End\r\n";
    {
        ScriptedServer server({Send("220 Ready\r\n"), Login("bob", "secret"), Expect("FEAT"), Send(withUtf8),
                               Expect("OPTS UTF8 ON"), Send("200 Always in UTF8 mode.\r\n"), Silence()});
        // This setting alone makes the connect read FEAT first, because OPTS is sent only where
        // UTF8 is listed. It stays on for the two sessions that follow.
        xfrSetInteger(0, XFR_SET_UTF8, 1);
        ASSERT_EQ(connect(server), 0) << server.report();
        EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 200);
        EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    }
    {
        ScriptedServer server({Send("220 Ready\r\n"), Login("bob", "secret"), Expect("FEAT"), Send(withUtf8),
                               Expect("OPTS UTF8 ON"), Send("501 Option not understood\r\n"), Expect("NOOP"),
                               Send("200 OK\r\n"), Silence()});
        openLog();
        ASSERT_EQ(connect(server), 0) << server.report();
        // The refused OPTS does not take the UTF8 bit away: the bits say what the server listed,
        // not what was switched on.
        EXPECT_EQ(xfrGetInteger(0, XFR_GET_FEATURES), static_cast<int32_t>(kKnown | XFR_FEATURE_UTF8));
        EXPECT_EQ(xfrHello(0), 0) << server.report();
        EXPECT_TRUE(server.waitFinished(2000)) << server.report();
        EXPECT_TRUE(logHas("OPTS UTF8 ON answered 501: names go as bytes all the same")) << readFile(logPath);
        EXPECT_TRUE(logHas("Features: UTF8")) << readFile(logPath);
    }
    // Not listed: no OPTS.
    ScriptedServer server({Send("220 Ready\r\n"), Login("bob", "secret"), Expect("FEAT"),
                           Send("211-Features:\r\n SIZE\r\n211 End\r\n"), Expect("NOOP"), Send("200 OK\r\n"),
                           Silence()});
    // The script goes from the FEAT reply directly to NOOP, so an OPTS sent in spite of the
    // missing UTF8 would break it.
    ASSERT_EQ(connect(server), 0) << server.report();
    EXPECT_EQ(xfrHello(0), 0) << server.report();
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
}

TEST_P(Features, ServerThatClosesOrFallsSilentAtFeat) {
    // Replaces the fixture's long wait, because the second half has to run into the timeout and
    // would otherwise take the full 5 seconds.
    xfr::settings.responseWait.set(400);
    xfrSetInteger(0, XFR_SET_READ_FEATURES, 1);
    {
        ScriptedServer server({Send("220 Ready\r\n"), Login("bob", "secret"), Expect("FEAT"), Close()});
        // Unlike a refusal, a lost connection does fail the connect: there is no login left to go
        // on with.
        EXPECT_EQ(connect(server), XFR_SOCKET_CLOSED) << server.report();
        EXPECT_EQ(xfrGetInteger(0, XFR_GET_FEATURES), 0);
    }
    // The reply breaks off inside its list, with neither a line end nor the closing 211 line. SIZE
    // has arrived by then, yet the features stay 0: an unfinished list is not read.
    ScriptedServer server({Send("220 Ready\r\n"), Login("bob", "secret"), Expect("FEAT"),
                           Send("211-Features:\r\n SIZE"), Silence()});
    EXPECT_EQ(connect(server), XFR_TIMED_OUT) << server.report();
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_FEATURES), 0);
}

INSTANTIATE_TEST_SUITE_P(Drives, Features, ::testing::Values(Drive::AutoCall, Drive::Driver, Drive::Classic),
                         driveName);
