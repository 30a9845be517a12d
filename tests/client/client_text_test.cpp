// The client's text and command line on their own: server text made safe
// for the terminal (one escaper for messages, and listings that stay byte
// for byte in a file), URLs shown without their password, and the server
// that -H, --port, the environment and the URLs of a run name together.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "options.h"
#include "progress.h"
#include "status.h"  // UsageError
#include "terminal.h"
#include "url.h"
#include "xfr32.h"  // the TLS modes

using namespace xfrclient;

namespace {

TEST(ClientServerText, ControlCharactersAreEscapedAndUtf8IsKept) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // A window title and a cleared screen, as a 550 brought them.
        {"550 \x1b]0;owned\x07\x1b[2J gone", "550 \\x1b]0;owned\\x07\\x1b[2J gone"},
        // CR and LF inside one message cannot end or rewrite its line.
        {"a\rb\nc\r\n", "a\\x0db\\x0ac\\x0d\\x0a"},
        {std::string("nul\0tab\tdel\x7f", 12), "nul\\x00tab\\x09del\\x7f"},
        // UTF-8 names and bytes past 0x7f stay as they are, and so does a backslash.
        {"f\xC3\xBCr \xE2\x82\xAC \xFF", "f\xC3\xBCr \xE2\x82\xAC \xFF"},
        {"C:\\dir\\x1b", "C:\\dir\\x1b"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(escapeServerText(text), expected) << text;
}

// Output that is data (a listing, a reply to quote) keeps its bytes in a
// pipe or a file; on a terminal each line is escaped, its line end kept.
TEST(ClientServerText, DataIsExactIntoAFileAndEscapedOnATerminal) {
    const std::string listing = "-rw-r--r-- 1 ftp ftp 5 Jan 02  2024 \x1b[2Jcleared\r\n"
                                "-rw-r--r-- 1 ftp ftp 5 Jan 02  2024 a\rb\tc \xC3\xBC\r\n";
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(serverDataFor(file, listing), "-rw-r--r-- 1 ftp ftp 5 Jan 02  2024 \x1b[2Jcleared\n"
                                            "-rw-r--r-- 1 ftp ftp 5 Jan 02  2024 a\rb\tc \xC3\xBC\n");
    std::fclose(file);

    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    std::FILE* terminal = fdopen(slave, "w");
    ASSERT_NE(terminal, nullptr);
    EXPECT_EQ(serverDataFor(terminal, listing), "-rw-r--r-- 1 ftp ftp 5 Jan 02  2024 \\x1b[2Jcleared\n"
                                                "-rw-r--r-- 1 ftp ftp 5 Jan 02  2024 a\\x0db\tc \xC3\xBC\n");
    std::fclose(terminal);
    ::close(master);
}

// A batch's labels are names from the server's listing.
TEST(ClientServerText, ProgressAndSummaryLinesEscapeTheLabel) {
    EXPECT_EQ(summaryLine("a\x1b[2Jb.txt", 3, 0.0), "a\\x1b[2Jb.txt: 3 bytes in 0.00 s");
    const std::string line = progressLine("a\rb.txt", 3, 10, 0.0, 1.0, false, 80);
    EXPECT_EQ(line.rfind("a\\x0db.txt  ", 0), 0u) << line;
}

TEST(ClientServerText, UrlsInMessagesHideTheirPassword) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"ftp://bob:secret@h/x", "ftp://bob:***@h/x"},
        {"ftps://a@b:c@d@h:21/p@q", "ftps://a@b:***@h:21/p@q"},
        {"ftp://bob@h/x:y@z", "ftp://bob@h/x:y@z"},
        {"ftp://h:2121/a", "ftp://h:2121/a"},
        {"plain name", "plain name"},
        {"ftp://u:pw@[::1]:21/x", "ftp://u:***@[::1]:21/x"},
        {"ftp://[::1]:21/a:b@c", "ftp://[::1]:21/a:b@c"},
        // A password with an unescaped '/': its '@' stands behind the first '/'.
        {"ftp://bob:s3cr/et@example.test/", "ftp://bob:***@example.test/"},
        {"ftp://bob:s3cr:et/x@example.test/f", "ftp://bob:***@example.test/f"},
        {"ftp://h:2121/a@b", "ftp://h:2121/a@b"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(urlForMessages(text), shown) << text;
}

// ---- the server as the command line names it ----------------------------------

class ClientCommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"XFR_HOST", "XFR_PORT", "XFR_USER", "XFR_PASSWORD"}) unsetenv(name);
    }
    void TearDown() override { SetUp(); }

    static Invocation parse(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "xfr");
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        return parseCommandLine(static_cast<int>(arguments.size()), argv.data());
    }
    // The UsageError's text, or "" when the command line was taken.
    static std::string refusal(const std::vector<std::string>& arguments) {
        try {
            parse(arguments);
        } catch (const UsageError& error) {
            return error.text();
        }
        return "";
    }
};

TEST_F(ClientCommandLine, UrlsGiveSchemeUserAndPasswordWithOrWithoutHostOption) {
    struct Case {
        std::vector<std::string> arguments;
        const char* host;
        long port;  // 0: none given, 21
        const char* user;
        const char* password;
        int32_t tlsMode;
        const char* startDirectory;
    };
    const Case cases[] = {
        // -H names host and port; the URL its user, password and TLS.
        {{"-H", "127.0.0.1:2121", "get", "ftps://bob@127.0.0.1/a"}, "127.0.0.1", 2121, "bob", "", XFR_TLS_IMPLICIT, ""},
        {{"-H", "127.0.0.1:2121", "get", "ftp://bob:secret@127.0.0.1/a"}, "127.0.0.1", 2121, "bob", "secret",
         XFR_TLS_OFF, ""},
        {{"-H", "h", "--port", "2121", "get", "ftp://h:2121/a"}, "h", 2121, "", "", XFR_TLS_OFF, ""},
        {{"get", "ftps://h/a"}, "h", 990, "", "", XFR_TLS_IMPLICIT, ""},
        {{"--tls-implicit", "-H", "h", "ls"}, "h", 990, "", "", XFR_TLS_IMPLICIT, ""},
        {{"--tls", "get", "ftp://h/a"}, "h", 0, "", "", XFR_TLS_EXPLICIT, ""},
        // The URLs of one command together: the user of the second applies.
        {{"mv", "ftp://h/a", "ftp://alice:pw@h/b"}, "h", 0, "alice", "pw", XFR_TLS_OFF, ""},
        {{"mv", "ftp://h/a", "ftps://h:21/b"}, "h", 21, "", "", XFR_TLS_IMPLICIT, ""},
        // A URL overrides -u and -p.
        {{"-u", "carol", "-p", "x", "ls", "ftp://dave:y@h/"}, "h", 0, "dave", "y", XFR_TLS_OFF, ""},
        {{"-e", "ls", "ftps://u:p@h:2121/dir/"}, "h", 2121, "u", "p", XFR_TLS_IMPLICIT, "dir/"},
        {{"-H", "ftp://u@h:21/pub", "get", "ftps://h/x"}, "h", 21, "u", "", XFR_TLS_IMPLICIT, "pub"},
    };
    for (const Case& c : cases) {
        const std::string shown = ::testing::PrintToString(c.arguments);
        Invocation invocation;
        ASSERT_NO_THROW(invocation = parse(c.arguments)) << shown << ": " << refusal(c.arguments);
        EXPECT_EQ(invocation.server.host, c.host) << shown;
        EXPECT_EQ(invocation.server.port, c.port) << shown;
        EXPECT_EQ(invocation.server.user, c.user) << shown;
        EXPECT_EQ(invocation.server.password, c.password) << shown;
        EXPECT_EQ(invocation.settings.tlsMode, c.tlsMode) << shown;
        EXPECT_EQ(invocation.server.startDirectory, c.startDirectory) << shown;
    }
}

TEST_F(ClientCommandLine, TheEnvironmentsPortGoesWithItsHost) {
    setenv("XFR_HOST", "a.example", 1);
    setenv("XFR_PORT", "2121", 1);
    EXPECT_EQ(parse({"ls"}).server.port, 2121);
    EXPECT_EQ(parse({"get", "ftp://A.example/x"}).server.port, 2121);
    EXPECT_EQ(parse({"-H", "a.example", "ls"}).server.port, 2121);
    // Another server than XFR_HOST's: its own port, or none.
    EXPECT_EQ(parse({"get", "ftp://b.example/x"}).server.port, 0);
    EXPECT_EQ(parse({"-H", "b.example", "ls"}).server.port, 0);
    EXPECT_EQ(parse({"get", "ftp://b.example:2200/x"}).server.port, 2200);
    unsetenv("XFR_HOST");
    // XFR_PORT alone is the port of whatever server the run names.
    EXPECT_EQ(parse({"-H", "b.example", "ls"}).server.port, 2121);
}

TEST_F(ClientCommandLine, ConflictsAreUsageErrors) {
    const std::vector<std::pair<std::vector<std::string>, const char*>> cases = {
        {{"-H", "127.0.0.1", "get", "ftp://example.org/x"}, "-H names 127.0.0.1, but 'ftp://example.org/x' names"},
        {{"-H", "h:2121", "get", "ftp://h:21/x"}, "-H names port 2121, but 'ftp://h:21/x' names port 21"},
        {{"-H", "h:2121", "--port", "21", "ls"}, "-H names port 2121, --port 21"},
        {{"--port", "21", "get", "ftp://h:2121/x"}, "--port names port 21"},
        {{"-H", "ftp://h/", "get", "ftp://g/x"}, "-H names h, but"},
        {{"mv", "ftp://h/a", "ftp://g/b"}, "one server per run"},
        {{"mv", "ftp://a@h/x", "ftp://b@h/y"}, "name two users"},
        {{"mv", "ftp://a:1@h/x", "ftp://a:2@h/y"}, "give two passwords"},
        {{"--tls", "get", "ftps://h/x"}, "does not go with --tls "},
        {{"--tls-try", "get", "ftps://h/x"}, "does not go with --tls-try"},
        {{"-H", "[::1]:2121", "--port", "21", "ls"}, "-H names port 2121, --port 21"},
        {{"-H", "::1", "get", "ftp://[::2]/x"}, "-H names [::1], but 'ftp://[::2]/x' names [::2]"},
        {{"-H", "1:2:3:4:5:6:7:8:21", "ls"}, "[ADDRESS]:PORT"},
        {{"get", "ftp://::1/x"}, "stands in brackets"},
        {{"-4", "-H", "::1", "ls"}, "-4 does not go with the IPv6 address ::1"},
        {{"-6", "get", "ftp://127.0.0.1/x"}, "-6 does not go with the IPv4 address 127.0.0.1"},
    };
    for (const auto& [arguments, message] : cases) {
        const std::string why = refusal(arguments);
        EXPECT_NE(why.find(message), std::string::npos) << ::testing::PrintToString(arguments) << ": " << why;
    }
    // A password in a refused URL is not shown.
    const std::string why = refusal({"-H", "h", "get", "ftp://u:topsecret@g/x"});
    EXPECT_NE(why.find("ftp://u:***@g/x"), std::string::npos) << why;
    EXPECT_EQ(why.find("topsecret"), std::string::npos) << why;
    for (const char* url : {"ftp://u:topsecret@::1/x", "ftp://u:topsecret@[::1/x", "ftp://u:topsecret@[::1]:0/x",
                            "ftp://u:top/secret@h/x", "ftp://u:top:secret/x@h/x"}) {
        const std::string text = refusal({"get", url});
        EXPECT_NE(text.find("ftp://u:***@"), std::string::npos) << text;
        EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;
    }
}

TEST_F(ClientCommandLine, AddressFamilyAndExtendedDataSettings) {
    setenv("XFR_HOST", "[::1]", 1);
    const Invocation plain = parse({"ls"});
    EXPECT_EQ(plain.server.host, "::1");
    EXPECT_EQ(plain.settings.addressFamily, XFR_FAMILY_ANY);
    EXPECT_TRUE(plain.settings.extendedData);
    EXPECT_EQ(parse({"-6", "ls"}).settings.addressFamily, XFR_FAMILY_IPV6);
    EXPECT_EQ(parse({"-H", "h", "-4", "ls"}).settings.addressFamily, XFR_FAMILY_IPV4);
    EXPECT_EQ(parse({"-H", "h", "--ipv4", "--ipv6", "ls"}).settings.addressFamily, XFR_FAMILY_IPV6);
    EXPECT_FALSE(parse({"--no-epsv", "ls"}).settings.extendedData);
}

}  // namespace
