// The client's readers and formatters on their own: ftp:// URLs, ~/.netrc,
// scripts, LIST lines in the Unix and DOS forms, the 64-bit byte counter and
// the progress lines of files past 4 GiB.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "drive.h"
#include "listing_parser.h"
#include "netrc.h"
#include "progress.h"
#include "script.h"
#include "support/library_test_support.h"
#include "terminal.h"
#include "url.h"

using namespace xfrclient;

namespace {

TEST(ClientUrl, PartsAreDecodedAndThePathIsRelative) {
    struct Case {
        const char* text;
        const char* user;
        const char* password;
        bool hasPassword;
        const char* host;
        long port;
        const char* path;
        bool directory;
    };
    const Case cases[] = {
        {"ftp://example.org", "", "", false, "example.org", 0, "", true},
        {"FTP://example.org/", "", "", false, "example.org", 0, "", true},
        {"ftp://alice:s%40cret@example.org:2121/pub/a%20b.txt", "alice", "s@cret", true, "example.org", 2121,
         "pub/a b.txt", false},
        {"ftp://bob@127.0.0.1:26020/dir/", "bob", "", false, "127.0.0.1", 26020, "dir/", true},
        {"ftp://bob:@h/x", "bob", "", true, "h", 0, "x", false},
        {"ftp://h/%2Fetc/motd", "", "", false, "h", 0, "/etc/motd", false},
        {"ftp://h/na%C3%AFve%2Fname", "", "", false, "h", 0, "na\xC3\xAFve/name", false},
        {"ftp://a@b:c@d@h/", "a@b", "c@d", true, "h", 0, "", true},
        // An IPv6 address stands in brackets; the host comes without them.
        {"ftp://[::1]:2121/path", "", "", false, "::1", 2121, "path", false},
        {"ftp://user:pw@[2001:db8::1]/", "user", "pw", true, "2001:db8::1", 0, "", true},
        {"ftp://u:p:q@[::ffff:127.0.0.1]:21/d/", "u", "p:q", true, "::ffff:127.0.0.1", 21, "d/", true},
        {"ftp://[FE80::1]", "", "", false, "FE80::1", 0, "", true},
    };
    for (const Case& c : cases) {
        FtpUrl url;
        std::string why;
        ASSERT_TRUE(parseFtpUrl(c.text, url, why)) << c.text << ": " << why;
        EXPECT_EQ(url.user, c.user) << c.text;
        EXPECT_EQ(url.hasUser, *c.user != '\0') << c.text;
        EXPECT_EQ(url.password, c.password) << c.text;
        EXPECT_EQ(url.hasPassword, c.hasPassword) << c.text;
        EXPECT_EQ(url.host, c.host) << c.text;
        EXPECT_EQ(url.port, c.port) << c.text;
        EXPECT_EQ(url.path, c.path) << c.text;
        EXPECT_EQ(url.directory, c.directory) << c.text;
    }
}

TEST(ClientUrl, BadUrlsAreRefusedWithAReason) {
    const char* const bad[] = {
        "ftp://",           "ftp://:21/",         "ftp://h:0/",      "ftp://h:65536/", "ftp://h:2x/",
        "ftp://h/%zz",      "ftp://h/%4",         "ftp://h/a%0Db",   "ftp://h/a%1Fb",  "ftp://u%0A@h/",
        "http://example.org/",
        // A bare IPv6 address cannot be told from one with a port; brackets
        // hold an IPv6 address and nothing else, and only :PORT follows them.
        "ftp://u:pw@::1/",  "ftp://::1:2121/",    "ftp://u:pw@[::1/", "ftp://[::1",     "ftp://[127.0.0.1]/",
        "ftp://[host]/",    "ftp://[]/",          "ftp://[::1]x/",    "ftp://[::1]:/",  "ftp://[::1]:0/",
        "ftp://[::1]:21:22/", "ftp://[fe80::1%25eth0]/", "ftp://[1::2::3]/", "ftp://[::1]]/",
    };
    for (const char* text : bad) {
        FtpUrl url;
        std::string why;
        EXPECT_FALSE(parseFtpUrl(text, url, why)) << text;
        EXPECT_FALSE(why.empty()) << text;
        EXPECT_EQ(why.find(":pw@"), std::string::npos) << text << ": " << why;
    }
}

// A host goes to the resolver and into messages as it is: a line end in it
// would smuggle a second line, so a host with any control character or a
// blank is refused, in a URL and in -H alike, with an error that shows it
// escaped and never shows the password.
TEST(ClientUrl, AHostWithAControlCharacterOrABlankIsRefused) {
    const std::string hosts[] = {"host\r\nQUIT", "host\n", "\rhost", std::string("ho\0st", 5), "a b",
                                 "host\t", "h\x1f", "h\x7f"};
    for (const std::string& host : hosts) {
        const std::string shown = "'" + escapeServerText(host) + "'";
        std::string name;
        long port = -1;
        std::string why;
        EXPECT_FALSE(splitHostPort(host + ":21", name, port, why)) << shown;
        EXPECT_NE(why.find("the host name " + shown + " holds a control character or a blank"), std::string::npos)
            << why;

        FtpUrl url;
        why.clear();
        EXPECT_FALSE(parseFtpUrl("ftp://u:pw@" + host + "/x", url, why)) << shown << " read as " << url.host;
        EXPECT_NE(why.find("the host name " + shown), std::string::npos) << why;
        EXPECT_EQ(why.find("pw"), std::string::npos) << why;
        EXPECT_EQ(why.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << shown;
    }
}

// -H takes what a URL's host part takes, and also a bare IPv6 address:
// that is taken whole, so text with several ':' is refused only where it
// cannot be an address at all.
TEST(ClientUrl, HostAndPort) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        long port;
        const char* reason;
    };
    const Case cases[] = {
        {"127.0.0.1:26020", "127.0.0.1", 26020, ""},
        {"ftp.example.org", "ftp.example.org", 0, ""},
        {"::1", "::1", 0, ""},
        {"[::1]", "::1", 0, ""},
        {"[::1]:2121", "::1", 2121, ""},
        {"::1:2121", "::1:2121", 0, ""},  // an address of its own
        {"2001:db8::1", "2001:db8::1", 0, ""},
        {"[::ffff:1.2.3.4]:21", "::ffff:1.2.3.4", 21, ""},
        {"h:", nullptr, 0, "the port must be"},
        {":21", nullptr, 0, "no host name"},
        {"h:99999", nullptr, 0, "the port must be"},
        {"1:2:3:4:5:6:7:8:2121", nullptr, 0, "[ADDRESS]:PORT"},
        {"fe80::1:99999", nullptr, 0, "[ADDRESS]:PORT"},
        {"h:p:q", nullptr, 0, "not an IPv6 address"},
        {"::1::2", nullptr, 0, "not an IPv6 address"},
        {"[::1]2121", nullptr, 0, "only :PORT may follow"},
        {"[::1]:", nullptr, 0, "the port must be"},
        {"[::1]:65536", nullptr, 0, "the port must be"},
        {"[::1", nullptr, 0, "brackets hold an IPv6 address"},
        {"[ftp.example.org]:21", nullptr, 0, "brackets hold an IPv6 address"},
        {"ftp.ex]ample.org", nullptr, 0, "brackets hold an IPv6 address"},
        {"::1]:21", nullptr, 0, "brackets hold an IPv6 address"},
        {"[::1\r\n]", nullptr, 0, "'[::1\\x0d\\x0a]'"},
    };
    for (const Case& c : cases) {
        std::string host;
        long port = -1;
        std::string why;
        const bool taken = splitHostPort(c.text, host, port, why);
        EXPECT_EQ(taken, c.host != nullptr) << c.text << ": " << why;
        if (taken && c.host != nullptr) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else if (!taken) {
            EXPECT_NE(why.find(c.reason), std::string::npos) << c.text << ": " << why;
        }
    }
}

TEST(ClientUrl, Ipv6AddressTexts) {
    const std::vector<std::pair<std::string, std::vector<int>>> taken = {
        {"::", {}},
        {"::1", {15, 1}},
        {"1::", {1, 1}},
        {"1:2:3:4:5:6:7:8", {1, 1, 3, 2, 5, 3, 7, 4, 9, 5, 11, 6, 13, 7, 15, 8}},
        {"1:2:3:4:5:6:7::", {1, 1, 3, 2, 5, 3, 7, 4, 9, 5, 11, 6, 13, 7}},
        {"ABCD::ef01", {0, 0xab, 1, 0xcd, 14, 0xef, 15, 0x01}},
        {"::ffff:192.0.2.1", {10, 0xff, 11, 0xff, 12, 192, 14, 2, 15, 1}},
        {"1:2:3:4:5:6:0.0.0.0", {1, 1, 3, 2, 5, 3, 7, 4, 9, 5, 11, 6}},
    };
    for (const auto& [text, bytes] : taken) {
        unsigned char address[16];
        ASSERT_TRUE(parseIpv6Address(text, address)) << text;
        unsigned char expected[16] = {};
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) expected[bytes[i]] = static_cast<unsigned char>(bytes[i + 1]);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(address), 16), std::string(reinterpret_cast<char*>(expected), 16))
            << text;
    }
    const char* const refused[] = {
        "",          ":",           ":::",           "1",         ":1",         "1:",          "1::2::3",
        "12345::",   "g::1",        "1:2:3:4:5:6:7:8:9",          "1:2:3:4:5:6:7:8::",         "::1.2.3",
        "::1.2.3.04", "::256.0.0.1", "1:2:3:4:5:6:7:1.2.3.4",     "::1.2.3.4:5", "[::1]",     "fe80::1%eth0",
        "::1 ",      "1.2.3.4",
    };
    for (const char* text : refused) EXPECT_FALSE(isIpv6Address(text)) << text;

    EXPECT_TRUE(isIpv4Address("127.0.0.1"));
    EXPECT_TRUE(isIpv4Address("255.255.255.0"));
    for (const char* text : {"127.0.0", "127.0.0.01", "256.0.0.1", "1.2.3.4.5", "1..2.3", "a.b.c.d", ""}) {
        EXPECT_FALSE(isIpv4Address(text)) << text;
    }
}

// One server per run: an IPv6 address is the same however it is written.
TEST(ClientUrl, SameHostComparesAddressesByTheirBytes) {
    EXPECT_TRUE(sameHost("::1", "[::1]"));
    EXPECT_TRUE(sameHost("::1", "0:0:0:0:0:0:0:1"));
    EXPECT_TRUE(sameHost("2001:DB8::1", "2001:db8:0::1"));
    EXPECT_TRUE(sameHost("Example.ORG", "example.org"));
    EXPECT_FALSE(sameHost("::1", "::2"));
    EXPECT_FALSE(sameHost("::1", "localhost"));
    EXPECT_FALSE(sameHost("[x]", "x"));
    EXPECT_EQ(hostAndPort("::1", 2121), "[::1]:2121");
    EXPECT_EQ(hostAndPort("127.0.0.1", 21), "127.0.0.1:21");
}

const char kNetrc[] =
    "# the accounts\n"
    "machine ftp.example.org login alice password \"p w\\\"x\"\n"
    "machine ftp.example.org\n"
    "  login bob\n"
    "  password bobpw\n"
    "macdef init\n"
    "machine evil login eve password eve\n"
    "\n"
    "machine other password nologin\n"
    "default login anonymous password guest@\n";

TEST(ClientNetrc, EntriesByHostAndUser) {
    struct Case {
        const char* host;
        const char* user;
        bool found;
        const char* login;
        const char* password;
    };
    const Case cases[] = {
        {"ftp.example.org", "", true, "alice", "p w\"x"},
        {"FTP.Example.ORG", "bob", true, "bob", "bobpw"},
        {"other", "carol", true, "", "nologin"},   // an entry without login fits any user
        {"unknown", "", true, "anonymous", "guest@"},
        {"unknown", "anonymous", true, "anonymous", "guest@"},
        {"ftp.example.org", "dave", false, "", ""},  // neither the host's entries nor the default
        {"evil", "", true, "anonymous", "guest@"},  // inside a macdef: no entry
    };
    for (const Case& c : cases) {
        const auto entry = findNetrcEntry(kNetrc, c.host, c.user);
        ASSERT_EQ(entry.has_value(), c.found) << c.host << " " << c.user;
        if (!entry) continue;
        EXPECT_EQ(entry->login, c.login) << c.host << " " << c.user;
        EXPECT_EQ(entry->password, c.password) << c.host << " " << c.user;
    }
    EXPECT_FALSE(findNetrcEntry("machine a login b password", "a", "").value().hasPassword);
    EXPECT_FALSE(findNetrcEntry("", "a", "").has_value());
}

// The quoting, comment, macdef and unclosed-quote rules of the grammar in
// netrc.h, each on a small file of its own.
TEST(ClientNetrc, QuotingCommentsMacrosAndUnclosedQuotes) {
    struct Case {
        const char* rule;
        const char* text;
        const char* host;
        bool found;
        const char* login;
        const char* password;
    };
    const Case cases[] = {
        {"a backslash escaping nothing stays", "machine h login \"DOMAIN\\user\" password \"a\\nb\"\n", "h", true,
         "DOMAIN\\user", "a\\nb"},
        {"\\\" and \\\\ escape", "machine h login \"q\\\"u\" password \"b\\\\\\\\s\\\\\"\n", "h", true, "q\"u",
         "b\\\\s\\"},
        {"quotes and backslashes are ordinary outside quotes", "machine h login a\"b password c\\\"d\n", "h", true,
         "a\"b", "c\\\"d"},
        {"a value may begin with #", "machine h login #me password #secret # a comment\n", "h", true, "#me",
         "#secret"},
        {"# where a keyword is due comments out the line",
         "machine h # login nobody password none\n login u password p\n", "h", true, "u", "p"},
        {"a macdef body ends at an empty CR LF line",
         "macdef init\r\nmachine h login evil password evil\r\n\r\nmachine h login u password p\r\n", "h", true,
         "u", "p"},
        {"a macdef body runs on over lines of blanks",
         "macdef init\n \nmachine h login evil password evil\n\nmachine h login u password p\n", "h", true, "u",
         "p"},
        {"a macdef left open swallows the rest", "macdef init\r\nmachine h login u password p\r\n", "h", false, "",
         ""},
        {"the entries before an unclosed quote stand",
         "machine a login u password p\nmachine h login v password \"open\nmachine c login w password q\n", "a",
         true, "u", "p"},
        {"the entry of an unclosed quote keeps what came before it",
         "machine a login u password p\nmachine h login v password \"open\nmachine c login w password q\n", "h",
         true, "v", ""},
        {"nothing after an unclosed quote is read",
         "machine a login u password p\nmachine h login v password \"open\nmachine c login w password q\n", "c",
         false, "", ""},
        {"a quote left open at the end of the text", "default login anonymous password \"guest", "x", true,
         "anonymous", ""},
    };
    for (const Case& c : cases) {
        const auto entry = findNetrcEntry(c.text, c.host, "");
        EXPECT_EQ(entry.has_value(), c.found) << c.rule;
        if (!entry || !c.found) continue;
        EXPECT_EQ(entry->login, c.login) << c.rule;
        EXPECT_EQ(entry->password, c.password) << c.rule;
        EXPECT_EQ(entry->hasPassword, *c.password != '\0') << c.rule;
    }
}

TEST(ClientNetrc, AFileOthersCanReadIsUsedWithAWarning) {
    xfrtest::TempDir home;
    const char* saved = std::getenv("HOME");
    const std::string savedHome = saved != nullptr ? saved : "";
    setenv("HOME", home.path().c_str(), 1);
    const std::string path = home.file(".netrc");
    xfrtest::writeFile(path, "machine h login u password secret\n");

    chmod(path.c_str(), 0600);
    testing::internal::CaptureStderr();
    auto entry = lookupNetrc("h", "u");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->password, "secret");

    chmod(path.c_str(), 0644);
    testing::internal::CaptureStderr();
    entry = lookupNetrc("h", "u");
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_NE(warning.find("can be read by other users"), std::string::npos) << warning;
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->password, "secret");
    if (saved != nullptr) setenv("HOME", savedHome.c_str(), 1);
}

TEST(ClientScript, CommandsWordsQuotesAndComments) {
    struct Case {
        const char* text;
        std::vector<std::vector<std::string>> commands;
    };
    const Case cases[] = {
        {"cd x; put a; mv a b; ls", {{"cd", "x"}, {"put", "a"}, {"mv", "a", "b"}, {"ls"}}},
        {"put 'a b.txt' \"c\\\"d\\\\\"", {{"put", "a b.txt", "c\"d\\"}}},
        {"get a\\ b;;ls ''", {{"get", "a b"}, {"ls", ""}}},
        {"quote 'x;y' z#not", {{"quote", "x;y", "z#not"}}},
        {"ls # a comment; not a command\n# a whole line\r\npwd\n", {{"ls"}, {"pwd"}}},
        {"get a \\\n  b\n", {{"get", "a", "b"}}},
        {"  \n ; \n", {}},
    };
    for (const Case& c : cases) {
        std::vector<ScriptCommand> commands;
        std::string why;
        ASSERT_TRUE(parseScript(c.text, commands, why)) << c.text << ": " << why;
        ASSERT_EQ(commands.size(), c.commands.size()) << c.text;
        for (size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(commands[i].words, c.commands[i]) << c.text;
    }
}

// A command's line is the line its first word is on: after blank lines,
// comments, continued lines and a ';', and whatever lines its later words
// or quotes run over.
TEST(ClientScript, ACommandsLineIsThatOfItsFirstWord) {
    struct Case {
        const char* text;
        std::vector<int> lines;
    };
    const Case cases[] = {
        {"ls", {1}},
        {"\n\n  ls\n", {3}},
        {"# a comment\r\npwd", {2}},
        {"ls;\\\npwd", {1, 2}},
        {"  \\\n  \\\n  get a", {3}},
        {";\n;pwd", {2}},
        {"get a \\\n b; ls", {1, 2}},
        {"get 'a\nb' c\nls", {1, 3}},
        {"ls ; \\\n -rm x", {1, 2}},
        {"\\\n'quoted name'", {2}},
    };
    for (const Case& c : cases) {
        std::vector<ScriptCommand> commands;
        std::string why;
        ASSERT_TRUE(parseScript(c.text, commands, why)) << c.text << ": " << why;
        std::vector<int> lines;
        for (const ScriptCommand& command : commands) lines.push_back(command.line);
        EXPECT_EQ(lines, c.lines) << c.text;
    }
}

TEST(ClientScript, LinesAndIgnoredErrors) {
    std::vector<ScriptCommand> commands;
    std::string why;
    ASSERT_TRUE(parseScript("-rm old\n\nget 'two\nlines'\n-\nls", commands, why)) << why;
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_TRUE(commands[0].ignoreErrors);
    EXPECT_EQ(commands[0].words, (std::vector<std::string>{"rm", "old"}));
    EXPECT_EQ(commands[1].line, 3);
    EXPECT_EQ(commands[1].words[1], "two\nlines");
    EXPECT_FALSE(commands[2].ignoreErrors);  // "-" alone is a word
    EXPECT_EQ(commands[3].line, 6);

    EXPECT_FALSE(parseScript("ls\nput 'unclosed\nls", commands, why));
    EXPECT_NE(why.find("line 2"), std::string::npos) << why;
    EXPECT_FALSE(parseScript("get \"a", commands, why));
}

int64_t utc(int year, int month, int day, int hour, int minute) {
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    return static_cast<int64_t>(timegm(&parts));
}

TEST(ClientListing, UnixAndDosLines) {
    const int64_t now = utc(2024, 3, 1, 12, 0);
    struct Case {
        const char* line;
        EntryType type;
        uint64_t size;
        const char* name;
        int64_t time;
        int64_t precision;
    };
    const Case cases[] = {
        {"-rw-r--r--    1 1001     1001         1234 Dec 24 05:07 a.txt", EntryType::File, 1234, "a.txt",
         utc(2023, 12, 24, 5, 7), 60},
        {"-rw-r--r--    1 ftp      ftp             3 Feb 29 23:59 leap", EntryType::File, 3, "leap",
         utc(2024, 2, 29, 23, 59), 60},
        {"drwxr-xr-x    2 0        0            4096 Mar  1  2020 sub dir", EntryType::Directory, 4096, "sub dir",
         utc(2020, 3, 1, 0, 0), 86400},
        {"-rw-r--r--   1 user  group      7 Jan 02 2023  two  blanks", EntryType::File, 7, " two  blanks",
         utc(2023, 1, 2, 0, 0), 86400},
        {"lrwxrwxrwx 1 u g 6 Jan 3 10:00 link -> target", EntryType::Link, 6, "link", utc(2024, 1, 3, 10, 0), 60},
        {"-rw-r--r-- 1 owner 10 Jan 3 10:00 no group", EntryType::File, 10, "no group", utc(2024, 1, 3, 10, 0), 60},
        {"-rw-r--r--+ 1 u g 5000000000 Jan 3 2021 big.iso", EntryType::File, 5000000000ULL, "big.iso",
         utc(2021, 1, 3, 0, 0), 86400},
        {"-rw-r--r-- 1 u g 1 Jan 3 2021 \xC3\xBC name.txt", EntryType::File, 1, "\xC3\xBC name.txt",
         utc(2021, 1, 3, 0, 0), 86400},
        {"01-02-24  10:30AM       <DIR>          My Dir", EntryType::Directory, 0, "My Dir",
         utc(2024, 1, 2, 10, 30), 60},
        {"12-31-2023  11:59PM              1234 report v2.txt", EntryType::File, 1234, "report v2.txt",
         utc(2023, 12, 31, 23, 59), 60},
        {"01-02-24  12:05AM                 7 midnight", EntryType::File, 7, "midnight", utc(2024, 1, 2, 0, 5), 60},
        {"07-04-99  17:00                   5 1999.txt", EntryType::File, 5, "1999.txt", utc(1999, 7, 4, 17, 0), 60},
    };
    for (const Case& c : cases) {
        ListingEntry entry;
        ASSERT_TRUE(parseListingLine(c.line, now, entry)) << c.line;
        EXPECT_EQ(entry.type, c.type) << c.line;
        EXPECT_EQ(entry.size, c.size) << c.line;
        EXPECT_EQ(entry.name, c.name) << c.line;
        EXPECT_EQ(entry.time, c.time) << c.line;
        EXPECT_EQ(entry.precision, c.precision) << c.line;
    }
    const char* const notEntries[] = {
        "total 12",
        "",
        "a line of no form",
        "-rw-r--r-- 1 u g lots Jan 3 10:00 x",
        "-rw-r--r-- 1 u g 12 Foo 3 10:00 x",
        "-rw-r--r-- 1 u g 12 Jan 3 10:00",
        "-rw-r--r-- 1 u g 99999999999999999999 Jan 3 10:00 too-big",
        "13-02-24  10:30AM  5 month13",
        "01-02-24  13:30PM  5 hour13pm",
        "01-02-24  10:30AM  <dir> x",
    };
    for (const char* line : notEntries) {
        ListingEntry entry;
        EXPECT_FALSE(parseListingLine(line, now, entry)) << line << " gave " << entry.name;
    }
}

// MLSD lines, read with the library's fact codes: the type tells files,
// directories and links apart, modify gives the time to the second.
TEST(ClientListing, MachineLines) {
    struct Case {
        const char* line;
        LineForm form;
        const char* name;
        EntryType type;
        uint64_t size;
        int64_t time;  // -1: no time (precision 0)
    };
    const Case cases[] = {
        {"type=file;size=1234;modify=20240102103117; a b.txt", LineForm::Entry, "a b.txt", EntryType::File, 1234,
         1704191477},
        {"Type=FILE;Size=0;Modify=20240102103117.250;UNIX.mode=0644; x", LineForm::Entry, "x", EntryType::File, 0,
         1704191477},
        {"modify=20240102103117;perm=el;type=dir; sub", LineForm::Entry, "sub", EntryType::Directory, 0, 1704191477},
        {"type=OS.unix=slink:/etc;modify=20240102103117; link", LineForm::Entry, "link", EntryType::Link, 0,
         1704191477},
        {"type=OS.unix=chr-1/3; null", LineForm::Entry, "null", EntryType::Other, 0, -1},
        {"type=file;size=5; untimed", LineForm::Entry, "untimed", EntryType::File, 5, -1},
        {"type=file;size=5;modify=20241302000000; bad month", LineForm::Entry, "bad month", EntryType::File, 5, -1},
        {"type=cdir;modify=20240102103117; /pub", LineForm::Other, "", EntryType::Other, 0, 0},
        {"type=pdir; ..", LineForm::Other, "", EntryType::Other, 0, 0},
        {"type=file;modify=20240102103117; nosize", LineForm::UnreadableSize, "", EntryType::Other, 0, 0},
        {"type=file;size=99999999999999999999; huge", LineForm::UnreadableSize, "", EntryType::Other, 0, 0},
        {"type=file;size=1;", LineForm::Other, "", EntryType::Other, 0, 0},  // no name
        {"size=1;modify=20240102103117; untyped", LineForm::Other, "", EntryType::Other, 0, 0},
        {"", LineForm::Other, "", EntryType::Other, 0, 0},
    };
    for (const Case& c : cases) {
        ListingEntry entry;
        const LineForm form = readMachineLine(c.line, entry);
        EXPECT_EQ(static_cast<int>(form), static_cast<int>(c.form)) << c.line;
        if (form != LineForm::Entry || c.form != LineForm::Entry) continue;
        EXPECT_EQ(entry.name, c.name) << c.line;
        EXPECT_EQ(static_cast<int>(entry.type), static_cast<int>(c.type)) << c.line;
        EXPECT_EQ(entry.size, c.size) << c.line;
        EXPECT_EQ(entry.precision, c.time < 0 ? 0 : 1) << c.line;
        if (c.time >= 0) {
            EXPECT_EQ(entry.time, c.time) << c.line;
        }
    }

    // A listing: cdir and pdir count as its lines, so that an empty
    // directory is told from a text of another form; a NUL ends its line.
    std::vector<std::string> unreadable;
    size_t lines = 0;
    std::vector<ListingEntry> entries = parseMachineListing(
        std::string("type=cdir; /d\r\ntype=file;size=2; a\0junk\r\ntype=file; b\r\ntype=dir; s\n", 67), unreadable,
        lines);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "a");
    EXPECT_EQ(entries[1].name, "s");
    EXPECT_EQ(unreadable, std::vector<std::string>{"type=file; b"});
    EXPECT_EQ(lines, 4u);
    entries = parseMachineListing("type=cdir; /empty\r\n", unreadable, lines);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(lines, 1u);
    entries = parseMachineListing("-rw-r--r-- 1 u g 5 Jan 02 2024 a.txt\r\n", unreadable, lines);
    EXPECT_EQ(lines, 0u);
}

TEST(ClientListing, TimeStampsOfMdtmAndMfmt) {
    int64_t seconds = 0;
    ASSERT_TRUE(readStamp("20240102103117", seconds));
    EXPECT_EQ(seconds, 1704191477);
    EXPECT_EQ(formatStamp(seconds), "20240102103117");
    ASSERT_TRUE(readStamp("19700101000000", seconds));
    EXPECT_EQ(seconds, 0);
    EXPECT_EQ(formatStamp(1600000017), "20200913122657");
    for (const char* bad : {"", "2024010210311", "202401021031170", "2024010210311x", "20241301000000",
                            "20240100000000", "20240102246000", "19691231235959"}) {
        EXPECT_FALSE(readStamp(bad, seconds)) << bad;
    }
}

TEST(ClientListing, RecentDatesTakeTheYearBefore) {
    ListingEntry entry;
    ASSERT_TRUE(parseListingLine("-rw-r--r-- 1 u g 1 Dec 24 05:07 a", utc(2024, 12, 25, 0, 0), entry));
    EXPECT_EQ(entry.time, utc(2024, 12, 24, 5, 7));
    // A day ahead is clock skew; more is last year's date.
    ASSERT_TRUE(parseListingLine("-rw-r--r-- 1 u g 1 Dec 25 20:00 a", utc(2024, 12, 25, 0, 0), entry));
    EXPECT_EQ(entry.time, utc(2024, 12, 25, 20, 0));
    ASSERT_TRUE(parseListingLine("-rw-r--r-- 1 u g 1 Dec 27 05:07 a", utc(2024, 12, 25, 0, 0), entry));
    EXPECT_EQ(entry.time, utc(2023, 12, 27, 5, 7));
}

TEST(ClientListing, AWholeListingWithoutDotEntries) {
    const std::string text =
        "total 3\r\n"
        "drwxr-xr-x 2 u g 4096 Jan 3 10:00 .\r\n"
        "drwxr-xr-x 2 u g 4096 Jan 3 10:00 ..\r\n"
        "-rw-r--r-- 1 u g 5 Jan 3 10:00 a\r\n"
        "-rw-r--r-- 1 u g 6 Jan 3 10:00 b\n"
        "01-02-24  10:30AM       <DIR>          c\r\n"
        "-rw-r--r-- 1 u g 7 Jan 3 10:00 last-without-line-end";
    const std::vector<ListingEntry> entries = parseListing(text, utc(2024, 3, 1, 0, 0));
    std::vector<std::string> names;
    for (const ListingEntry& entry : entries) names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "last-without-line-end"}));
}

// xfrExtract, which gives the fields, ends a line at every CR; the name is
// read from that same line, so that no name holds a CR (mget would split
// it into two names), and what follows a CR alone is the next line.
TEST(ClientListing, ACrAloneEndsItsLine) {
    const std::string unix5 = "-rw-r--r-- 1 o g 5 Jan 01 12:00 ";
    const std::string unix6 = "-rw-r--r-- 1 o g 6 Jan 01 12:00 ";
    const std::string dos5 = "01-02-24  10:30AM                 5 ";
    struct Case {
        std::string text;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {unix5 + "c\rd\r\n", {"c"}},
        {unix5 + "c\rd", {"c"}},
        {dos5 + "c\rd\r\n", {"c"}},
        {unix5 + "a\r" + unix6 + "b\r", {"a", "b"}},
        {unix5 + "a\r\r\n" + unix6 + "b\n", {"a", "b"}},
        {unix5 + "a" + std::string("\0z\r", 3) + unix6 + "b\r\n", {"a", "b"}},  // a NUL ends its line only
        {"-rw-r--r-- 1 o g\r5 Jan 01 12:00 x\r\n", {}},
    };
    const int64_t now = utc(2024, 3, 1, 0, 0);
    for (const Case& c : cases) {
        std::vector<std::string> names;
        for (const ListingEntry& entry : parseListing(c.text, now)) {
            names.push_back(entry.name);
            EXPECT_EQ(entry.size, entry.name == "b" ? 6u : 5u) << escapeServerText(c.text);
        }
        EXPECT_EQ(names, c.names) << escapeServerText(c.text);
    }
    // One line handed over alone reads up to its CR, as in a listing.
    for (const std::string& line : {unix5 + "c\rd", dos5 + "c\rd", dos5 + "c\r"}) {
        ListingEntry entry;
        ASSERT_TRUE(parseListingLine(line, now, entry)) << escapeServerText(line);
        EXPECT_EQ(entry.name, "c") << escapeServerText(line);
    }
}

// The first complete date after the mode is the entry's: a size before it
// that cannot be read is reported, even when the name holds a date that a
// readable field stands before.
TEST(ClientListing, AnUnreadableSizeIsReportedWhateverDatesTheNameHolds) {
    const int64_t now = utc(2024, 3, 1, 0, 0);
    const char* const unreadable[] = {
        "-rw-r--r-- 1 00000184467440694145843200123456 Jan 02 2020 Feb 02 2020 x",
        "-rw-r--r-- 1 99999999999999999999 Jan 3 2020 Feb 03 10:00 x",
        "-rw-r--r-- 1 lots Jan 3 2020 Mar 4 2021 x",
    };
    for (const char* line : unreadable) {
        ListingEntry entry;
        EXPECT_EQ(readListingLine(line, now, entry), LineForm::UnreadableSize) << line << " gave " << entry.name;
        std::vector<std::string> reported;
        EXPECT_TRUE(parseListing(std::string(line) + "\r\n", now, reported).empty()) << line;
        EXPECT_EQ(reported, std::vector<std::string>{line});
    }
    // A readable size: the date in the name is part of the name.
    ListingEntry entry;
    ASSERT_TRUE(parseListingLine("-rw-r--r-- 1 u g 12 Jan 3 2020 Feb 02 2020 x", now, entry));
    EXPECT_EQ(entry.name, "Feb 02 2020 x");
    EXPECT_EQ(entry.size, 12u);
    EXPECT_EQ(entry.time, utc(2020, 1, 3, 0, 0));
}

TEST(ClientListing, NamesThatWouldLeaveTheDirectory) {
    for (const char* name : {"", ".", "..", "../x", "a/b", "/etc", "a\\b", "a\rb", "a\nb", "a\x1f" "b", "a\x7f"}) {
        EXPECT_FALSE(safeLocalName(name)) << name;
    }
    for (const char* name : {"a", "..a", "a..", ".hidden", "a b", "a:b", "\xC3\xBC"}) {
        EXPECT_TRUE(safeLocalName(name)) << name;
    }
}

TEST(ClientCounter, FollowsTheWrapOfThe32BitCounter) {
    ByteCounter counter;
    counter.restart(0);
    uint64_t expected = 0;
    uint32_t library = 0;
    // 5 GB in steps of 16 KiB and one odd step: the library's counter wraps once.
    const uint64_t fiveGigabytes = 5000000000ULL;
    while (expected + 16384 <= fiveGigabytes) {
        library += 16384;
        expected += 16384;
        counter.update(library);
    }
    library += static_cast<uint32_t>(fiveGigabytes - expected);
    EXPECT_EQ(counter.update(library), fiveGigabytes);
    EXPECT_EQ(library, 705032704u);  // what the library's counter alone says

    counter.restart(0xFFFFF000u);  // a transfer that starts near the top
    EXPECT_EQ(counter.update(0x1000u), 0x2000u);
}

TEST(ClientProgress, PercentAndTimeLeftPastFourGigabytes) {
    const std::string half = progressLine("big.iso", 2500000000ULL, 5000000000LL, 100e6, 25.0, false, 100);
    EXPECT_NE(half.find(" 50% ["), std::string::npos) << half;
    EXPECT_NE(half.find("2.33 GiB / 4.66 GiB"), std::string::npos) << half;
    EXPECT_NE(half.find("ETA  0:25"), std::string::npos) << half;
    EXPECT_LE(half.size(), 99u);

    const std::string done = progressLine("big.iso", 5000000000ULL, 5000000000LL, 100e6, 50.0, true, 100);
    EXPECT_NE(done.find("100% ["), std::string::npos) << done;
    EXPECT_NE(done.find("in   0:50"), std::string::npos) << done;

    const std::string unknown = progressLine("stream", 5000000000ULL, -1, 100e6, 50.0, false, 100);
    EXPECT_EQ(unknown.find('%'), std::string::npos) << unknown;
    EXPECT_NE(unknown.find("4.66 GiB"), std::string::npos) << unknown;

    const std::string batch = batchLine(12, 200, 3u << 20, 10LL << 20, 1 << 20, 3.0, false, 100);
    EXPECT_EQ(batch.rfind("[ 12/200]   30% [", 0), 0u) << batch;
    EXPECT_NE(batch.find("ETA  0:07"), std::string::npos) << batch;

    // A file resumed at 4 GB: the rate is that of the 1 GB moved, not of all 5.
    const std::string resumed = summaryLine("big.iso", 5000000000ULL, 10.0, 4000000000ULL);
    EXPECT_NE(resumed.find("5000000000 bytes in 10.00 s (95.4 MiB/s), resumed at 4000000000"), std::string::npos)
        << resumed;
}

}  // namespace
