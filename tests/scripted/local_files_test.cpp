// xfrGetLocalDir, xfrSetLocalDir, xfrGetLocalFList, xfrGetLocalFSize on a
// temporary directory made by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/library_test_support.h"
#include "support/scripted_server.h"

using namespace xfrtest;
using namespace xfr::test;
namespace fs = std::filesystem;

namespace {

// The file that the library's write test makes in a directory to see whether it can be written.
// The tests look for it afterwards, or put one there beforehand.
constexpr const char* kTestFileName = "$$$$.TMP";
// A local directory ends with the system's separator.
const std::string kSeparator(1, xfr::platform::kDirSeparator);

// An error comes back as text, so a comparison that fails shows the code in its message. The
// length leaves one byte for the terminator.
std::string localDir() {
    char buffer[300];
    const int32_t length = xfrGetLocalDir(0, buffer, sizeof buffer - 1);
    return length < 0 ? "<error " + std::to_string(length) + ">" : std::string(buffer);
}

// The "\r\n"-terminated names of a list, in their order.
std::vector<std::string> splitList(const std::string& text) {
    // Text after the last CR LF is left out: "a\r\nb" gives just "a". A name cut off in the middle
    // therefore lowers the count and does not pass as a name.
    std::vector<std::string> names;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        names.push_back(text.substr(start, end - start));
    }
    return names;
}

// Anything named like the write test's file under the directory, at any depth.
bool testFileLeftUnder(const std::string& dir) {
    // With an error code the walk over a directory that cannot be opened is empty instead of
    // throwing, and the answer is then false.
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(dir, ignored)) {
        if (entry.path().filename() == kTestFileName) return true;
    }
    return false;
}

}  // namespace

// One attached channel and a temporary directory for each test. The channel does not start in that
// directory: a test calls useTempDir when it wants it there.
class LocalFiles : public ::testing::Test {
protected:
    SettingsGuard settingsGuard;
    AttachedLibrary library{1};
    TempDir dir;

    // Creates the file with that many bytes. A name with a directory in it needs that directory
    // made first.
    void touch(const std::string& name, size_t bytes = 0) {
        writeFile(dir.file(name), std::string(bytes, 'x'));
    }
    // This goes through the library's write test unless the test has been switched off. A failed
    // assertion ends only this helper.
    void useTempDir() { ASSERT_EQ(xfrSetLocalDir(0, dir.path().c_str()), 0); }
};

// Null buffers and a size of 0 are passed on purpose: on a valid channel the list would answer
// XFR_BUFFER_SMALL, so the result shows that the channel is looked at first.
TEST_F(LocalFiles, ChannelChecks) {
    EXPECT_EQ(xfrGetLocalDir(1, nullptr, 0), XFR_CHANNEL_RANGE);
    EXPECT_EQ(xfrSetLocalDir(-1, "x"), XFR_CHANNEL_RANGE);
    EXPECT_EQ(xfrGetLocalFList(1, nullptr, 0), XFR_CHANNEL_RANGE);
    EXPECT_EQ(xfrGetLocalFSize(1, "x"), XFR_CHANNEL_RANGE);
}

// Not a test of the fixture, because that would attach the library.
TEST(LocalFilesDetached, NeedTheLibraryAttached) {
    char buffer[8];
    EXPECT_EQ(xfrGetLocalDir(0, buffer, 7), XFR_NOT_ATTACHED);
    EXPECT_EQ(xfrSetLocalDir(0, "/tmp"), XFR_NOT_ATTACHED);
    EXPECT_EQ(xfrGetLocalFList(0, buffer, 8), XFR_NOT_ATTACHED);
    EXPECT_EQ(xfrGetLocalFSize(0, "x"), XFR_NOT_ATTACHED);
}

TEST_F(LocalFiles, StartsInTheCurrentDirectoryWithOneSeparator) {
    std::string expected = fs::current_path().string();
    // The root directory already ends with its separator and must not get a second one.
    if (expected.back() != xfr::platform::kDirSeparator) expected += kSeparator;
    EXPECT_EQ(localDir(), expected);
}

TEST_F(LocalFiles, SetLocalDirAppendsOneSeparatorAndLeavesNoTestFile) {
    EXPECT_EQ(xfrSetLocalDir(0, dir.path().c_str()), 0);
    EXPECT_EQ(localDir(), dir.path() + kSeparator);
    EXPECT_EQ(xfrSetLocalDir(0, (dir.path() + kSeparator).c_str()), 0);
    EXPECT_EQ(localDir(), dir.path() + kSeparator);
    // The name ends at its first CR or LF.
    EXPECT_EQ(xfrSetLocalDir(0, (dir.path() + "\r\n/elsewhere").c_str()), 0);
    EXPECT_EQ(localDir(), dir.path() + kSeparator);
    // The successful calls above each made the test file, and none may leave it behind.
    EXPECT_FALSE(testFileLeftUnder(dir.path()));
}

TEST_F(LocalFiles, ShortNamesAreTakenWithoutATest) {
    // Names this short are stored unchecked. The separator is added to "q" but not to the empty
    // name, which with it would become the root directory.
    EXPECT_EQ(xfrSetLocalDir(0, "q"), 0);  // no directory q exists
    EXPECT_EQ(localDir(), "q" + kSeparator);
    EXPECT_EQ(xfrSetLocalDir(0, ""), 0);
    EXPECT_EQ(localDir(), "");
}

TEST_F(LocalFiles, UnwritableDirectoriesAreRefusedUnlessTheTestIsOff) {
    // Sets a known directory first, so that the refusals below can be seen to leave it in place.
    useTempDir();
    const std::string missing = dir.file("missing");
    EXPECT_EQ(xfrSetLocalDir(0, missing.c_str()), XFR_CANNOT_COMPLY);
    EXPECT_EQ(localDir(), dir.path() + kSeparator);
    EXPECT_EQ(xfrSetLocalDir(0, nullptr), XFR_CANNOT_COMPLY);
    EXPECT_EQ(localDir(), dir.path() + kSeparator);

    // With the test off, the same missing directory that was refused above is taken and gets its
    // separator.
    EXPECT_EQ(xfrSetInteger(0, XFR_SET_SKIP_WRITE_TEST, 1), 1);
    EXPECT_EQ(xfrSetLocalDir(0, missing.c_str()), 0);
    EXPECT_EQ(localDir(), missing + kSeparator);
    EXPECT_FALSE(testFileLeftUnder(dir.path()));
}

TEST_F(LocalFiles, ReadOnlyDirectoryIsRefused) {
    const std::string locked = dir.file("locked");
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    {
        // Root is not bound by permission bits. If a file can be made here in spite of them, the
        // library could make one too, and the refusal cannot be tested.
        std::ofstream probe(locked + "/probe");
        if (probe) {
            fs::permissions(locked, fs::perms::owner_all);
            GTEST_SKIP() << "the permissions do not bind this user";
        }
    }
    useTempDir();
    EXPECT_EQ(xfrSetLocalDir(0, locked.c_str()), XFR_CANNOT_COMPLY);
    EXPECT_EQ(localDir(), dir.path() + kSeparator);
    // The full permissions are given back on both ways out, so that nothing locked stays under the
    // temporary directory.
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_FALSE(testFileLeftUnder(dir.path()));
}

TEST_F(LocalFiles, AnExistingTestFileIsNeitherEmptiedNorRemoved) {
    writeFile(dir.file(kTestFileName), "keep me");
    // The directory counts as writable although the library's file name is taken, and the file
    // that was there keeps its contents.
    EXPECT_EQ(xfrSetLocalDir(0, dir.path().c_str()), 0);
    EXPECT_EQ(localDir(), dir.path() + kSeparator);
    EXPECT_EQ(readFile(dir.file(kTestFileName)), "keep me");
}

// Every channel's write test uses one file name: channels that test the same
// directory at once must not take each other's file for a sign of failure.
TEST(LocalDirThreads, EveryChannelSetsTheSameDirectoryAtOnce) {
    AttachedLibrary library{8};
    TempDir dir;
    // Each thread adds only to the element of its own channel, so no lock is needed. The vector
    // has its full size from the start and is read after all threads have been joined.
    std::vector<int32_t> failures(8, 0);
    std::vector<std::thread> threads;
    for (int32_t channel = 0; channel < 8; ++channel) {
        // The channel is captured by value, as the loop changes it while the threads run. The rest
        // goes by reference and outlives them because of the join.
        threads.emplace_back([&, channel] {
            // 200 rounds on 8 channels, 1600 calls in all, to make the short lives of the test
            // files overlap.
            for (int round = 0; round < 200; ++round) {
                if (xfrSetLocalDir(channel, dir.path().c_str()) != 0) ++failures[channel];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int32_t channel = 0; channel < 8; ++channel) EXPECT_EQ(failures[channel], 0) << "channel " << channel;
    EXPECT_FALSE(testFileLeftUnder(dir.path()));
}

// A name of at most 254 characters is stored whole, and the separator may
// make it 255; a longer one is refused rather than cut to another directory.
TEST_F(LocalFiles, NamesOfUpTo254CharactersAreStoredWhole) {
    // None of the long directories below exists, so the write test would refuse them whatever
    // their length.
    EXPECT_EQ(xfrSetInteger(0, XFR_SET_SKIP_WRITE_TEST, 1), 1);
    useTempDir();
    const std::string before = dir.path() + kSeparator;
    struct Case {
        std::string name;
        std::string stored;  // "" when the name is refused
    };
    const std::string name254(254, 'd');
    const std::string name253 = std::string(253, 'e') + kSeparator;
    // The limit is on the name as given, up to its CR or LF. 254 characters get the separator and
    // are stored as 255; 253 with their own separator stay 254. 254 with a separator of their own
    // are 255 as given and are refused, though they would need no addition.
    const Case cases[] = {
        {name254, name254 + kSeparator},
        {name253, name253},
        {name254 + "\r\nmore", name254 + kSeparator},
        {std::string(255, 'f'), ""},
        {std::string(254, 'g') + kSeparator, ""},
        {std::string(5000, 'h'), ""},
    };
    for (const Case& c : cases) {
        // Sets the directory back for each case, so that a refused name is checked against this
        // value and not against the one the case before it stored.
        ASSERT_EQ(xfrSetLocalDir(0, before.c_str()), 0);
        const int32_t expected = c.stored.empty() ? XFR_CANNOT_COMPLY : 0;
        EXPECT_EQ(xfrSetLocalDir(0, c.name.c_str()), expected) << c.name.size() << " characters";
        EXPECT_EQ(localDir(), c.stored.empty() ? before : c.stored) << c.name.size() << " characters";
    }
}

// A real directory whose name is 254 characters long: the write test passes,
// and every local function, a download among them, finds its files there.
TEST_F(LocalFiles, ADirectoryOf254CharactersIsUsedWhole) {
    // One part fills the name up to 254: the temporary directory's name is short.
    std::string deep = dir.path();
    // There must be room for the separator and at least one character.
    if (deep.size() + 2 > 254) GTEST_SKIP() << "the temporary directory's name is too long";
    // The right side is worked out before anything is appended, so the size is that of the short
    // path. For a path of 20 characters it is the separator and 233 letters: 20 + 1 + 233 = 254.
    deep += kSeparator + std::string(254 - deep.size() - 1, 'p');
    fs::create_directory(deep);
    ASSERT_EQ(deep.size(), 254u);
    writeFile(deep + kSeparator + "here.txt", std::string(123, 'x'));
    if (std::string(xfr::platform::kPlatformName) == "Win32") {
        // Windows' file functions take paths of at most 259 characters: the
        // write test's file in this directory is beyond that, so the directory
        // is refused there, as one where no file can be made.
        EXPECT_EQ(xfrSetLocalDir(0, deep.c_str()), XFR_CANNOT_COMPLY);
        EXPECT_FALSE(testFileLeftUnder(dir.path()));
        return;
    }
    ASSERT_EQ(xfrSetLocalDir(0, deep.c_str()), 0);
    EXPECT_EQ(localDir(), deep + kSeparator);
    EXPECT_FALSE(testFileLeftUnder(dir.path()));
    // The bare name is looked up in the local directory, so one lost character of the 254 would
    // give 0 here.
    EXPECT_EQ(xfrGetLocalFSize(0, "here.txt"), 123);
    char names[64];
    EXPECT_EQ(xfrGetLocalFList(0, names, sizeof names), 1);
    EXPECT_STREQ(names, "here.txt\r\n");

    useShortWaits(1500);
    ScriptedServer server({Send("220 Ready\r\n"), Login("bob", "secret"), Expect("PASV"),
                           PassiveReply(), Expect("RETR got.txt"),
                           Send("150 Opening data connection\r\n"), DataSend({"fetched"}),
                           DataClose(), Send("226 Transfer complete\r\n"), Expect("QUIT"),
                           Send("221 Bye\r\n")});
    // The download shows that a transfer builds its path from the same stored directory. The file
    // is then read by its full path, without the library.
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    ASSERT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0) << server.report();
    xfrSetInteger(0, XFR_SET_PASSIVE, 1);
    EXPECT_EQ(xfrGetFile(0, "got.txt"), 0) << server.report();
    EXPECT_EQ(readFile(deep + kSeparator + "got.txt"), "fetched");
    EXPECT_EQ(xfrClose(0), 1);
}

TEST_F(LocalFiles, GetLocalDirCopiesAtMostLengthCharacters) {
    useTempDir();
    const std::string full = dir.path() + kSeparator;
    // The length is the number of characters allowed, with the terminator on top of it: a length
    // of 5 writes 6 bytes.
    struct Case {
        int32_t length;
        int32_t result;
        std::string text;  // "<untouched>" when nothing was written
    };
    // A length of 0 writes the terminator alone and gives an empty text, while a negative one
    // writes nothing. Both return 0, so the buffer has to be looked at to tell them apart.
    const Case cases[] = {
        {5, 5, full.substr(0, 5)},
        {0, 0, ""},
        {static_cast<int32_t>(full.size()), static_cast<int32_t>(full.size()), full},
        {1000, static_cast<int32_t>(full.size()), full},
        {-1, 0, "<untouched>"},
        {INT32_MIN, 0, "<untouched>"},
    };
    for (const Case& c : cases) {
        // Large enough for the greatest length tested: byte 1001 is still inside and can be
        // checked.
        std::vector<char> buffer(1100, '#');
        EXPECT_EQ(xfrGetLocalDir(0, buffer.data(), c.length), c.result) << "length " << c.length;
        const bool untouched =
            std::all_of(buffer.begin(), buffer.end(), [](char b) { return b == '#'; });
        EXPECT_EQ(untouched ? std::string("<untouched>") : std::string(buffer.data()), c.text)
            << "length " << c.length;
        if (c.length >= 0) {
            // The characters take the bytes from 0 to length - 1 and the terminator at most byte
            // length, so the next byte must be untouched.
            EXPECT_EQ(buffer[static_cast<size_t>(c.length) + 1], '#') << "length " << c.length;
        }
    }
    EXPECT_EQ(xfrGetLocalDir(0, nullptr, 100), 0);
}

TEST_F(LocalFiles, ListNamesThePlainFilesHiddenOnesToo) {
    touch("a.txt", 3);
    touch(".hidden");
    fs::create_directory(dir.file("sub"));
    // Neither the subdirectory nor the file in it belongs in the list, which does not go down into
    // directories.
    touch("sub/inner.txt");
    useTempDir();
    char buffer[256];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(xfrGetLocalFList(0, buffer, sizeof buffer), 2);
    const std::string text(buffer);
    const std::vector<std::string> names = splitList(text);
    // Compared as sets, because the order in which a directory gives its names is not fixed.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"a.txt", ".hidden"}))
        << text;
    // A set would hide a name listed twice; the length of the text does not.
    EXPECT_EQ(text.size(), std::string("a.txt\r\n.hidden\r\n").size());

    // The list is the line format the matcher walks.
    char name[64];
    // The pattern is in capitals and the file is not, so this also shows that the match ignores
    // case.
    EXPECT_GT(xfrMatchFile(buffer, 0, name, sizeof name, "*.TXT", 0), 0);
    EXPECT_STREQ(name, "a.txt");
}

TEST_F(LocalFiles, EmptyAndMissingDirectories) {
    useTempDir();
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    // An empty directory is a success: 0 names, and the terminator is written over the filler.
    EXPECT_EQ(xfrGetLocalFList(0, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");

    // Needed to get the channel into a directory that does not exist. The failed list then leaves
    // the buffer alone, unlike the empty one above.
    EXPECT_EQ(xfrSetInteger(0, XFR_SET_SKIP_WRITE_TEST, 1), 1);
    ASSERT_EQ(xfrSetLocalDir(0, dir.file("missing").c_str()), 0);
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(xfrGetLocalFList(0, buffer, sizeof buffer), XFR_FILE_IO);
    EXPECT_EQ(buffer[0], '#');
}

TEST_F(LocalFiles, ListStopsAtTheLastWholeNameThatFits) {
    touch("n1");
    touch("n2");
    touch("n3");
    useTempDir();
    struct Case {
        int32_t length;
        int32_t count;
    };
    // Each name takes 4 bytes with its CR LF; the terminator takes one more.
    const Case cases[] = {{13, 3}, {12, 2}, {9, 2}, {8, 1}, {5, 1}, {4, 0}, {1, 0}};
    for (const Case& c : cases) {
        std::vector<char> buffer(32, '#');
        EXPECT_EQ(xfrGetLocalFList(0, buffer.data(), c.length), c.count) << "length " << c.length;
        const std::string text(buffer.data());
        EXPECT_EQ(text.size(), static_cast<size_t>(4 * c.count))
            << "length " << c.length << ": " << text;
        EXPECT_EQ(splitList(text).size(), static_cast<size_t>(c.count)) << "length " << c.length;
        // The length given includes the terminator, so nothing from that byte on may change.
        for (size_t i = static_cast<size_t>(c.length); i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], '#') << "length " << c.length << ": byte " << i << " written";
        }
    }
    // Without room for even a terminator the call is refused and the old text stands. A null
    // buffer gets the same answer, whatever length is claimed.
    char buffer[4] = "old";
    EXPECT_EQ(xfrGetLocalFList(0, buffer, 0), XFR_BUFFER_SMALL);
    EXPECT_EQ(xfrGetLocalFList(0, buffer, -5), XFR_BUFFER_SMALL);
    EXPECT_STREQ(buffer, "old");
    EXPECT_EQ(xfrGetLocalFList(0, nullptr, 100), XFR_BUFFER_SMALL);
}

TEST_F(LocalFiles, FileSizes) {
    touch("thousand", 1000);
    touch("empty");
    fs::create_directory(dir.file("sub"));
    touch("sub/inner", 7);
    useTempDir();
    struct Case {
        const char* name;
        int32_t size;
    };
    // 0 stands for an empty file, a missing one, a directory and an empty name alike, so a caller
    // cannot tell these apart by the result.
    const Case cases[] = {
        {"thousand", 1000},
        {"empty", 0},
        {"missing", 0},
        {"sub/inner", 7},
        {"sub", 0},  // a directory is no file
        {"", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(xfrGetLocalFSize(0, c.name), c.size) << "name '" << c.name << "'";
    }
    EXPECT_EQ(xfrGetLocalFSize(0, nullptr), 0);
}

TEST_F(LocalFiles, SizesFrom2GiBOnAreRefused) {
    struct Case {
        uintmax_t bytes;
        int32_t size;
    };
    // 0x7FFFFFFF is 2147483647, the largest size the signed 32-bit result can hold. One byte more
    // would turn negative and look like an error code of another kind, so it gets a defined one.
    const Case cases[] = {
        {0x7FFFFFFFu, INT32_MAX},
        {0x80000000u, XFR_CANNOT_COMPLY},
        {0x100000010ull, XFR_CANNOT_COMPLY},  // would read as 16 if cut to 32 bits
    };
    useTempDir();
    for (const Case& c : cases) {
        const std::string path = dir.file("big");
        { std::ofstream create(path); }
        std::error_code error;
        fs::resize_file(path, c.bytes, error);  // sparse: takes no space
        // Some file systems cannot hold a file of this size, which says nothing about the library.
        if (error)
            GTEST_SKIP() << "cannot make a file of " << c.bytes << " bytes: " << error.message();
        EXPECT_EQ(xfrGetLocalFSize(0, "big"), c.size) << c.bytes << " bytes";
    }
}

TEST_F(LocalFiles, LogLines) {
    const std::string logPath = dir.file("local.log");
    ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0);
    touch("only");
    useTempDir();
    char buffer[64];
    // The length of the path and one for the separator.
    EXPECT_EQ(xfrGetLocalDir(0, buffer, 63), static_cast<int32_t>(dir.path().size() + 1));
    EXPECT_EQ(xfrGetLocalFSize(0, "only"), 0);
    // Closes the log before it is read. The call is still logged itself, as the last line expected
    // below.
    xfrSetInteger(0, XFR_SET_CLOSE_LOG, 0);
    // The log file itself is one of the files listed, so the list goes last.
    std::vector<std::string> lines = readLogLines(logPath);
    // An assertion and not an expectation, because the erase below would reach past the end of a
    // shorter list.
    ASSERT_GE(lines.size(), 2u);
    lines.erase(lines.begin(), lines.begin() + 2);  // banner and date
    for (std::string& line : lines) line = unstamped(line);
    const std::string shown = dir.path() + kSeparator;
    // Setting and reading the directory each log their entry and the directory as it stands, while
    // the file size logs its entry alone. The size of 0 leaves no further line.
    const std::vector<std::string> expected = {
        "*** xfrSetLocalDir",   "Local directory is '" + shown + "'",
        "*** xfrGetLocalDir",   "Local directory is '" + shown + "'",
        "*** xfrGetLocalFSize", "*** xfrSetInteger(0,25,0)",
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(LocalFiles, ListLogLines) {
    // Done before the log is opened, so that setting the directory leaves no lines in it.
    useTempDir();
    const std::string logPath = dir.file("list.log");
    ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0);
    char buffer[64];
    EXPECT_EQ(xfrGetLocalFList(0, buffer, sizeof buffer), 1);  // the log file
    xfrSetInteger(0, XFR_SET_CLOSE_LOG, 0);
    // Read as raw bytes because the line ends differ: the pattern ends in CR LF, the count in a
    // bare LF. Splitting into lines would hide that.
    const std::string text = readFile(logPath);
    const size_t entry = text.find("*** xfrGetLocalFList\r\n");
    ASSERT_NE(entry, std::string::npos) << text;
    // 22 is the length of the entry just searched for: 20 characters and its CR LF.
    const std::string tail = text.substr(entry + 22);
    ASSERT_GE(tail.size(), 13u);
    // A stamp takes 13 characters. What follows is taken apart in order: stamp, search pattern,
    // stamp, count.
    EXPECT_TRUE(hasStamp(tail.substr(0, 13))) << tail;
    const std::string pattern = dir.path() + kSeparator + "*.*\r\n";
    EXPECT_EQ(tail.substr(13, pattern.size()), pattern);
    const std::string rest = tail.substr(13 + pattern.size());
    ASSERT_GE(rest.size(), 13u);
    EXPECT_TRUE(hasStamp(rest.substr(0, 13))) << rest;
    // The word stays in the plural even for one file. The 8 characters compared include the LF.
    EXPECT_EQ(rest.substr(13, 8), "1 files\n");
}
