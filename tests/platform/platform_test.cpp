// The platform layer's contract, the same on every system: files, directory
// search, time, the lock, memory, the message box, formatting, loopback
// sockets, the resolver and the system-call table. Built and run for each platform;
// what only one system shows is in platform_posix_test.cpp and
// win32/win32_platform_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/platform.h"
#include "support/library_test_support.h"
#include "support/system_calls.h"

namespace platform = xfr::platform;
using platform::NetError;

namespace {

// A name inside a directory, joined as the system writes paths.
std::string inside(const std::string& directory, const std::string& name) {
    // Joins with one separator and looks at neither part, so a directory that already ends in a
    // separator would get two. Calls nest to build deeper paths, as the missing-directory cases
    // do.
    return directory + platform::kDirSeparator + name;
}

// ---- files ---------------------------------------------------------------------

std::string contentOf(platform::FileHandle file) {
    // Reads from the handle's current position, so a caller that has just written must seek back
    // first. A failed read ends the loop just as the end of the file does, and gives a shorter
    // text. The round limit stops a read that keeps returning data, and caps the result at 1000
    // blocks of 256 bytes.
    std::string text;
    char block[256];
    for (int round = 0; round < 1000; ++round) {
        const int32_t got = platform::fileRead(file, block, sizeof(block));
        if (got <= 0) break;
        text.append(block, static_cast<size_t>(got));
    }
    return text;
}

// Gives each test an empty directory and the path of a file that does not exist yet. dir_ must
// stay declared before path_, because members are initialised in that order and path_ is built
// from dir_.path().
class FileTest : public testing::Test {
protected:
    xfrtest::TempDir dir_;
    std::string path_ = inside(dir_.path(), "data.bin");
};

TEST_F(FileTest, CreateGivesReadWriteAccessAndEmptiesAnExistingFile) {
    platform::FileHandle file = platform::fileCreate(path_.c_str(), 0);
    ASSERT_GT(file, 0);
    EXPECT_EQ(platform::fileWrite(file, "hello world", 11), 11);
    // The write left the position at 11, so reading through the same handle needs a seek to the
    // start. The read then proves that a created file is readable as well as writable.
    EXPECT_EQ(platform::fileSeek(file, 0, platform::kSeekSet), 0);
    EXPECT_EQ(contentOf(file), "hello world");
    EXPECT_EQ(platform::fileClose(file), 0);
    EXPECT_EQ(xfrtest::readFile(path_), "hello world");

    // Starts from an existing file of 11 bytes each time. The seek to the end returns the file's
    // length, so 0 there means the old bytes were dropped at creation, before anything was
    // written.
    for (const int attributes : {0, platform::kAttributeHidden}) {
        SCOPED_TRACE("attributes " + std::to_string(attributes));
        xfrtest::writeFile(path_, "old content");
        file = platform::fileCreate(path_.c_str(), attributes);
        ASSERT_GT(file, 0);
        EXPECT_EQ(platform::fileSeek(file, 0, platform::kSeekEnd), 0) << "emptied";
        EXPECT_EQ(platform::fileClose(file), 0);
        EXPECT_EQ(xfrtest::readFile(path_), "");
    }
}

// One open mode with the access it must grant. The mode holds an access value, in some cases
// combined with a sharing flag that must not change what the handle can do.
struct OpenCase {
    int mode;
    bool canRead;
    bool canWrite;
};

TEST_F(FileTest, OpenTakesTheAccessFromTheLowBitsAndNeverTruncates) {
    const OpenCase cases[] = {
        {platform::kOpenRead, true, false},
        {platform::kOpenWrite, false, true},
        {platform::kOpenReadWrite, true, true},
        {platform::kOpenRead | platform::kShareDenyWrite, true, false},
        {platform::kOpenWrite | platform::kShareDenyWrite, false, true},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        // Rewritten for each case, since a case with write access changes the content and the next
        // one counts on the original ten digits.
        xfrtest::writeFile(path_, "0123456789");
        const platform::FileHandle file = platform::fileOpen(path_.c_str(), c.mode);
        ASSERT_GT(file, 0);
        char byte = 0;
        // A read without read access returns -1, not 0, so it cannot be mistaken for the end of
        // the file. The byte is compared only where the read was allowed.
        EXPECT_EQ(platform::fileRead(file, &byte, 1), c.canRead ? 1 : -1);
        if (c.canRead) {
            EXPECT_EQ(byte, '0');
        }
        // Seeks to a fixed offset because the position now depends on whether the read above
        // succeeded. A permitted write then replaces '5' and '6', turning 0123456789 into
        // 01234ab789, still ten bytes long.
        EXPECT_EQ(platform::fileSeek(file, 5, platform::kSeekSet), 5);
        EXPECT_EQ(platform::fileWrite(file, "ab", 2), c.canWrite ? 2 : -1);
        EXPECT_EQ(platform::fileSeek(file, 0, platform::kSeekEnd), 10) << "the file kept its length";
        EXPECT_EQ(platform::fileClose(file), 0);
        EXPECT_EQ(xfrtest::readFile(path_), c.canWrite ? "01234ab789" : "0123456789");
    }
}

TEST_F(FileTest, MissingFilesAndBadHandlesFail) {
    EXPECT_LT(platform::fileOpen(path_.c_str(), platform::kOpenRead), 0);
    EXPECT_LT(platform::fileOpen(path_.c_str(), platform::kOpenWrite), 0) << "open never creates";
    EXPECT_FALSE(std::filesystem::exists(path_));
    // The parent directory does not exist either: creating a file makes no directories on the way.
    EXPECT_LT(platform::fileCreate(inside(inside(dir_.path(), "missing"), "data.bin").c_str(), 0), 0);
    EXPECT_LT(platform::fileCreate("", 0), 0);
    EXPECT_LT(platform::fileCreate(nullptr, 0), 0);
    // The file has to exist from here on, so that the refusal of mode 3 below cannot come from a
    // missing file.
    xfrtest::writeFile(path_, "x");
    EXPECT_LT(platform::fileOpen(path_.c_str(), 3), 0) << "no such access";
    EXPECT_LT(platform::fileOpen("", platform::kOpenRead), 0);
    EXPECT_LT(platform::fileOpen(nullptr, platform::kOpenRead), 0);

    char byte = 0;
    // Zero must be refused like the others: successful opens give handles above zero, although
    // POSIX itself numbers standard input 0.
    for (platform::FileHandle bad : {0, -1, 1000000}) {
        SCOPED_TRACE("handle " + std::to_string(bad));
        EXPECT_EQ(platform::fileRead(bad, &byte, 1), -1);
        EXPECT_EQ(platform::fileWrite(bad, &byte, 1), -1);
        EXPECT_EQ(platform::fileSeek(bad, 0, platform::kSeekSet), -1);
        EXPECT_EQ(platform::fileClose(bad), -1);
    }

    const platform::FileHandle file = platform::fileOpen(path_.c_str(), platform::kOpenRead);
    ASSERT_GT(file, 0);
    EXPECT_EQ(platform::fileSeek(file, 0, 7), -1) << "unknown origin";
    EXPECT_EQ(platform::fileSeek(file, -5, platform::kSeekSet), -1);
    EXPECT_EQ(platform::fileSeek(file, 0, platform::kSeekCurrent), 0) << "a failed seek does not move";
    EXPECT_EQ(platform::fileClose(file), 0);
    // Nothing is opened between the two closes, so this test cannot have been given the same
    // number again for another file, which the second close would then hit.
    EXPECT_EQ(platform::fileClose(file), -1) << "closed twice";

    // Deleting waits until the handle is closed, because Windows can refuse to delete a file that
    // is still open. The second call fails because the first one removed the file.
    EXPECT_TRUE(platform::fileDelete(path_.c_str()));
    EXPECT_FALSE(platform::fileDelete(path_.c_str()));
    EXPECT_FALSE(platform::fileDelete(""));
    EXPECT_FALSE(platform::fileDelete(nullptr));
}

// Positions beyond 32 bits, without writing that far (platform_posix_test
// writes there into a sparse file).
TEST_F(FileTest, SeeksPastFourGibibytesAndReadsZeroAtTheEnd) {
    // The value is 5368709123. Cut to 32 bits it would come back as 1073741827, so the comparisons
    // below catch a layer that narrows offsets on the way in or out. The shift is done on an
    // int64_t because it would overflow a 32-bit int.
    const int64_t beyond = (int64_t{5} << 30) + 3;
    const platform::FileHandle file = platform::fileCreate(path_.c_str(), 0);
    ASSERT_GT(file, 0);
    EXPECT_EQ(platform::fileSeek(file, beyond, platform::kSeekSet), beyond);
    EXPECT_EQ(platform::fileSeek(file, 0, platform::kSeekCurrent), beyond);
    // A relative seek has to carry a negative offset of the same size, and lands exactly at 0
    // again.
    EXPECT_EQ(platform::fileSeek(file, -beyond, platform::kSeekCurrent), 0);
    ASSERT_EQ(platform::fileWrite(file, "xy", 2), 2);
    // With two bytes written, one back from the end is offset 1, the 'y'. This also shows that the
    // far seek alone did not lengthen the file, or the end would lie far beyond 2.
    EXPECT_EQ(platform::fileSeek(file, -1, platform::kSeekEnd), 1);
    char byte = 0;
    EXPECT_EQ(platform::fileRead(file, &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    EXPECT_EQ(platform::fileRead(file, &byte, 1), 0) << "at the end";
    EXPECT_EQ(platform::fileClose(file), 0);
}

TEST(CurrentDirectoryTest, GivesTheWorkingDirectoryOrZeroWhenItDoesNotFit) {
    const std::string expected = std::filesystem::current_path().string();
    char buffer[4096];
    ASSERT_EQ(platform::currentDirectory(buffer, sizeof(buffer)), expected.size());
    EXPECT_EQ(std::string(buffer), expected);
    EXPECT_NE(expected.find(platform::kDirSeparator), std::string::npos)
        << "written with the system's separator: " << expected;
    // The size passed in counts the terminator while the returned length does not. For a path of
    // 20 characters, a buffer of 21 is enough and one of 20 gives 0.
    const auto exact = static_cast<uint32_t>(expected.size() + 1);
    EXPECT_EQ(platform::currentDirectory(buffer, exact), expected.size());
    // Overwrites the path left by the earlier calls, so the '\0' found at the front below must
    // have been written by the failing call itself.
    memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(platform::currentDirectory(buffer, exact - 1), 0u) << "no room for the terminator";
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(platform::currentDirectory(buffer, 0), 0u);
    EXPECT_EQ(platform::currentDirectory(nullptr, sizeof(buffer)), 0u);
}

// ---- directory search -------------------------------------------------------------

using Listing = std::map<std::string, bool>;  // name -> isDirectory

// Turns a listing into one line for failure messages, with directories marked by a trailing
// separator. The map keeps the names sorted, so the expected and actual lines can be compared by
// eye.
std::string describe(const Listing& listing) {
    std::string text;
    for (const auto& [name, isDirectory] : listing) {
        text += name;
        if (isDirectory) text += platform::kDirSeparator;
        text += ' ';
    }
    return text;
}

// Fills a fresh directory with the names that pattern matching tends to treat differently: one
// with an extension, one without a dot, one starting with a dot, and a directory.
class FindTest : public testing::Test {
protected:
    void SetUp() override {
        xfrtest::writeFile(file("a.txt"), "a");
        xfrtest::writeFile(file("noext"), "b");
        xfrtest::writeFile(file(".hidden"), "c");
        std::filesystem::create_directory(file("sub"));
    }

    std::string file(const std::string& name) const { return inside(dir_.path(), name); }

    // Every entry the search yields; fails on a repeated name.
    static Listing search(const std::string& pattern, bool& started) {
        Listing found;
        platform::FindData data{};
        const platform::FindHandle handle = platform::findFirst(pattern.c_str(), data);
        // A zero handle means that nothing was found. The caller learns this through the flag,
        // since an empty listing alone would not tell a search that never started from one that
        // yielded nothing.
        started = handle != 0;
        if (handle == 0) return found;
        int entries = 0;
        // findFirst has already filled in the first entry, so the body runs before findNext is
        // asked for another. The limit of 100 entries stops a search that would never end.
        do {
            EXPECT_TRUE(found.emplace(data.name, data.isDirectory).second) << "twice: " << data.name;
        } while (++entries < 100 && platform::findNext(handle, data));
        // Asking once more after the end must still give no entry. If the loop stopped at its
        // limit instead, this call would normally find another entry and report the runaway
        // search.
        EXPECT_FALSE(platform::findNext(handle, data)) << "the search ended";
        platform::findClose(handle);
        return found;
    }

    xfrtest::TempDir dir_;
};

TEST_F(FindTest, ListsEveryEntryWithItsKind) {
    // Both patterns must give the same six entries. "*.*" therefore matches names without a dot,
    // such as noext and sub, and neither pattern skips .hidden or the two directory links.
    const Listing expected = {{".", true},     {"..", true},       {"a.txt", false},
                              {"noext", false}, {".hidden", false}, {"sub", true}};
    for (const std::string& pattern : {file("*.*"), file("*")}) {
        SCOPED_TRACE(pattern);
        bool started = false;
        const Listing found = search(pattern, started);
        ASSERT_TRUE(started);
        EXPECT_EQ(found, expected) << "expected " << describe(expected) << "\nactual   " << describe(found);
    }
}

TEST_F(FindTest, RelativePatternSearchesTheWorkingDirectory) {
    const std::filesystem::path previous = std::filesystem::current_path();
    // The working directory belongs to the whole process, so everything relative from here to the
    // restore below resolves inside sub, including the file written next.
    std::filesystem::current_path(file("sub"));
    xfrtest::writeFile("only.dat", "x");
    bool started = false;
    const Listing found = search("*.*", started);
    // Restored before the results are checked and before the fixture removes its directory, since
    // Windows does not remove a directory that is some process's working directory.
    std::filesystem::current_path(previous);
    EXPECT_TRUE(started);
    const Listing expected = {{".", true}, {"..", true}, {"only.dat", false}};
    EXPECT_EQ(found, expected) << "actual " << describe(found);
}

TEST_F(FindTest, MissingDirectoriesAndUnmatchedPatternsDoNotStart) {
    // Four ways to find nothing: a directory that does not exist, a plain file used as a
    // directory, an existing directory without a match, and an empty pattern.
    const std::string patterns[] = {inside(file("missing"), "*.*"), inside(file("a.txt"), "*.*"),
                                    file("*.none"), ""};
    for (const std::string& pattern : patterns) {
        platform::FindData data{};
        EXPECT_EQ(platform::findFirst(pattern.c_str(), data), 0u) << "pattern " << pattern;
    }
    platform::FindData data{};
    EXPECT_EQ(platform::findFirst(nullptr, data), 0u);
    // The zero handle of a search that did not start is accepted by both calls, so a caller may
    // run its usual ending without checking it first.
    EXPECT_FALSE(platform::findNext(0, data));
    platform::findClose(0);
}

// ---- time, lock, memory, user interface ---------------------------------------------

TEST(TimeTest, TickCountFollowsSleeps) {
    using Clock = std::chrono::steady_clock;
    // Wine's tick count lags the clock by up to a timer period or so.
    constexpr uint32_t kSleep = 300, kLag = 30;
    // The steady clock is read first here and last below, so its span encloses the one measured in
    // ticks. That order is what lets the ticks be bounded from above by the elapsed time plus the
    // lag.
    const Clock::time_point start = Clock::now();
    const uint32_t before = platform::tickCount();
    platform::sleepMs(kSleep);
    // The unsigned difference stays right when the 32-bit count wraps: from 0xFFFFFFF0 to 0x10 it
    // gives 32.
    const uint32_t ticked = platform::tickCount() - before;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The lag is added to the ticks, so a sleep of 300 ms may show as little as 270.
    EXPECT_GE(ticked + kLag, kSleep) << "ticked " << ticked << " ms in a sleep of " << kSleep;
    EXPECT_LE(ticked, static_cast<uint32_t>(elapsed) + kLag)
        << "ticked " << ticked << " ms while " << elapsed << " ms passed";
    platform::sleepMs(0);  // only yields
    EXPECT_GE(platform::tickCount() - before, ticked);
}

TEST(TimeTest, LocalTimeMatchesTheCalendar) {
    platform::LocalTime now{};
    platform::localTime(now);
    const std::time_t seconds = std::time(nullptr);
    std::tm expected{};
    localtime_r(&seconds, &expected);
    // std::tm counts years from 1900 and months from 0, while LocalTime holds the full year and
    // months from 1.
    EXPECT_EQ(now.year, expected.tm_year + 1900);
    EXPECT_EQ(now.month, expected.tm_mon + 1);
    EXPECT_EQ(now.day, expected.tm_mday);
    // Compared as seconds of the day because the two clocks are read one after the other. 10:00:59
    // and 10:01:00 differ in minute and second, but as 36059 and 36060 they are within the
    // tolerance of 2.
    EXPECT_NEAR(now.hour * 3600 + now.minute * 60 + now.second,
                expected.tm_hour * 3600 + expected.tm_min * 60 + expected.tm_sec, 2);
    EXPECT_GE(now.millisecond, 0);
    EXPECT_LE(now.millisecond, 999);
}

TEST(LockTest, IsRecursiveAndExcludesOtherThreads) {
    platform::CriticalSection lock;
    lock.create();
    lock.enter();
    lock.enter();  // the holder takes it again
    std::atomic<bool> otherIn{false};
    std::thread other([&] {
        lock.enter();
        otherIn = true;
        lock.leave();
    });
    // Gives the second thread time to start and reach the lock. Without the pause, the check below
    // could pass merely because the thread had not run yet.
    platform::sleepMs(50);
    EXPECT_FALSE(otherIn) << "a second thread got in while the lock was held";
    lock.leave();
    platform::sleepMs(20);
    EXPECT_FALSE(otherIn) << "released after one of two enters";
    lock.leave();
    // Joins before looking at the flag, so the thread has certainly taken and left the lock by
    // then.
    other.join();
    EXPECT_TRUE(otherIn);

    // A plain int on purpose for the check: only the lock keeps the increments from overwriting
    // each other. Four threads of 10000 rounds must add up to exactly 40000.
    int counter = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                lock.enter();
                ++counter;
                lock.leave();
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(counter, 40000);
    // The lock is destroyed only after every thread that used it has been joined.
    lock.destroy();
}

TEST(MemoryTest, BlocksAreZeroFilledAndKeepTheirAddress) {
    const platform::MemoryHandle handle = platform::memoryAlloc(100000);
    ASSERT_NE(handle, 0u);
    auto* bytes = static_cast<unsigned char*>(platform::memoryLock(handle));
    ASSERT_NE(bytes, nullptr);
    // ASSERT rather than EXPECT, so a block that is not zeroed stops at its first bad byte instead
    // of reporting up to 100000 failures.
    for (size_t i = 0; i < 100000; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
    memset(bytes, 0xAB, 100000);
    platform::memoryUnlock(handle);
    // Unlocking and locking again must give the same address, so a pointer computed from the first
    // lock still matches after the second.
    EXPECT_EQ(platform::memoryLock(handle), bytes);
    platform::memoryUnlock(handle);
    platform::memoryFree(handle);

    // A request for no bytes still yields a handle that has to be freed. Zero thus stays free to
    // mean that there is no block, and locking it gives a null pointer.
    const platform::MemoryHandle empty = platform::memoryAlloc(0);
    EXPECT_NE(empty, 0u);
    platform::memoryFree(empty);
    EXPECT_EQ(platform::memoryLock(0), nullptr);
}

// Where the box goes differs (standard error, or a window that returns at
// once without a display: platform_posix_test checks the line); here it
// must return, and print nothing but that line.
TEST(MessageBoxTest, ReturnsAndTakesNullTexts) {
    testing::internal::CaptureStderr();
    platform::messageBox("Info", "Connection refused by remote host.", 0x2030);
    // Fetching the text also ends the capture. GoogleTest allows one capture of standard error at
    // a time, so this must come before the next one starts.
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(printed.empty() || printed == "Info: Connection refused by remote host.\n") << printed;
    testing::internal::CaptureStderr();
    platform::messageBox(nullptr, nullptr, 0);
    testing::internal::GetCapturedStderr();
}

// ---- formatting -------------------------------------------------------------------

TEST(FormatTextTest, CutsAtTheBufferSize) {
    struct Case {
        size_t size;
        const char* expected;
    };
    const Case cases[] = {{1, ""}, {2, "1"}, {9, "10.0.0.2"}, {10, "10.0.0.25"}, {64, "10.0.0.25"}};
    for (const Case& c : cases) {
        char buffer[65];
        memset(buffer, '#', sizeof(buffer));
        // The result is the number of characters stored, not the length the full text would have
        // had as with snprintf: at size 2 it is 1.
        const int32_t length = platform::formatText(buffer, c.size, "%1d.%1d.%1d.%1d", 10, 0, 0, 25);
        EXPECT_EQ(std::string(buffer), c.expected) << "size " << c.size;
        EXPECT_EQ(length, static_cast<int32_t>(strlen(c.expected))) << "size " << c.size;
        // The first byte beyond the stated size must keep its filler. The buffer has 65 bytes so
        // that this byte exists for size 64 too.
        EXPECT_EQ(buffer[c.size], '#') << "wrote past size " << c.size;
    }
    // With size 0 there is no room even for a terminator, so the byte must stay as it was.
    char untouched = '#';
    EXPECT_EQ(platform::formatText(&untouched, 0, "%s", "text"), 0);
    EXPECT_EQ(untouched, '#');
}

TEST(FormatTextTest, CutsAt1024Characters) {
    const std::string longText(3000, 'r');
    // The sizes lie on both sides of the limit. 4096, 1026 and 1025 all give 1024 characters,
    // since the limit cuts first; 1024 gives 1023, because the terminator needs the last byte.
    for (size_t size : {size_t{4096}, size_t{1026}, size_t{1025}, size_t{1024}}) {
        std::vector<char> buffer(size + 1, '#');
        const int32_t length = platform::formatText(buffer.data(), size, "c: %s\r\n", longText.c_str());
        const size_t expected = size - 1 < 1024 ? size - 1 : 1024;
        EXPECT_EQ(length, static_cast<int32_t>(expected)) << "size " << size;
        EXPECT_EQ(strlen(buffer.data()), expected) << "size " << size;
        EXPECT_EQ(std::string(buffer.data(), 3), "c: ");
        // Looks at the byte right after the terminator. In the large buffers this shows that the
        // rest is not padded; at size 1024 it is index 1024, the extra guard byte behind the
        // stated size.
        EXPECT_EQ(buffer[expected + 1], '#') << "size " << size;
    }
}

// ---- sockets ------------------------------------------------------------------------

constexpr uint32_t kLoopback = 0x7F000001;
// The poll takes its mode as a number. Zero is not a mode, which is why becomes can use it to mean
// that there is no second one.
constexpr int kPollReadable = 1, kPollWritable = 2, kPollException = 3;

// Polls until the socket answers yes in one of the modes, for at most two seconds.
bool becomes(platform::SocketHandle socket, int mode, int otherMode = 0) {
    // Polls before it sleeps, so a socket that is already ready costs no delay. 200 passes of 10
    // ms make the two seconds.
    for (int pass = 0; pass < 200; ++pass) {
        if (platform::socketPoll(socket, mode)) return true;
        if (otherMode != 0 && platform::socketPoll(socket, otherMode)) return true;
        platform::sleepMs(10);
    }
    return false;
}

// Always three characters in the order readable, writable, exceptional: "-W-" is an idle
// connection and "RW-" one whose peer has closed. The modes are asked one after another, so a
// state that changes meanwhile can show as a mixture.
std::string pollState(platform::SocketHandle socket) {
    std::string state;
    state += platform::socketPoll(socket, kPollReadable) ? "R" : "-";
    state += platform::socketPoll(socket, kPollWritable) ? "W" : "-";
    state += platform::socketPoll(socket, kPollException) ? "E" : "-";
    return state;
}

platform::SocketAddress loopback(uint16_t port) {
    platform::SocketAddress address{};
    address.family = platform::kAddressFamilyInet;
    address.port = port;
    address.address = kLoopback;
    return address;
}

// A listener on 127.0.0.1 at a port of the system's choosing, and helpers to
// make connected pairs through it. Every socket made is closed at the end.
class SocketTest : public testing::Test {
protected:
    void SetUp() override {
        char description[64];
        // Startup comes before any socket call, as Winsock requires. A failed ASSERT in here makes
        // GoogleTest skip the test body, but TearDown still runs.
        ASSERT_EQ(platform::netStartup(description, sizeof(description)), 0);
        EXPECT_GT(strlen(description), 0u);
        listener_ = create();
        // Port 0 lets the system pick a free port, so runs side by side do not collide. The number
        // is known only afterwards, which is why it is read back below.
        ASSERT_EQ(platform::socketBindInet(listener_, kLoopback, 0), 0);
        // The queue lets a connection complete before anyone accepts it. connectPair depends on
        // this, as it connects and then accepts on the same thread.
        ASSERT_EQ(platform::socketListen(listener_, 5), 0);
        platform::SocketAddress local{};
        ASSERT_EQ(platform::socketLocalAddress(listener_, local), 0);
        EXPECT_EQ(local.family, platform::kAddressFamilyInet);
        EXPECT_EQ(local.address, kLoopback);
        port_ = local.port;
        ASSERT_NE(port_, 0);
    }

    void TearDown() override {
        // Closes what the test left open, before the cleanup that ends the use of the network.
        // Results are ignored because some sockets may be in a failed state on purpose.
        for (platform::SocketHandle socket : open_) platform::socketClose(socket);
        // Also covers a test that replaced entries and stopped at a failed assertion before it
        // could restore them.
        xfrtest::restoreSystemCalls();
        platform::netCleanup();
    }

    platform::SocketHandle create() {
        const int32_t socket = platform::socketCreate();
        EXPECT_GT(socket, 0);
        // The call returns a negative error or a positive handle in one signed value. The helpers
        // turn failure into 0, which the tests treat as no socket.
        if (socket <= 0) return 0;
        open_.insert(static_cast<platform::SocketHandle>(socket));
        return static_cast<platform::SocketHandle>(socket);
    }

    void close(platform::SocketHandle socket) {
        EXPECT_EQ(platform::socketClose(socket), 0);
        // Forgets the handle so that TearDown does not close it again; by then the number might
        // belong to another socket.
        open_.erase(socket);
    }

    platform::SocketHandle accept() {
        // Waits for a pending connection first. A connection that never arrives then fails the
        // test after about two seconds, where a blocking accept could hang it.
        if (!becomes(listener_, kPollReadable)) {
            ADD_FAILURE() << "no connection to accept";
            return 0;
        }
        platform::SocketAddress peer{};
        const int32_t socket = platform::socketAccept(listener_, peer);
        EXPECT_GT(socket, 0);
        if (socket <= 0) return 0;
        open_.insert(static_cast<platform::SocketHandle>(socket));
        lastPeer_ = peer;
        return static_cast<platform::SocketHandle>(socket);
    }

    // A connected pair: client, server.
    void connectPair(platform::SocketHandle& client, platform::SocketHandle& server) {
        // The handles come back through references because the ASSERT macros work only in
        // functions returning void.
        client = create();
        ASSERT_EQ(platform::socketConnect(client, loopback(port_)), 0);
        server = accept();
        ASSERT_NE(server, 0u);
    }

    // A port that nobody listens on: bound once, then closed.
    uint16_t closedPort() {
        // Binding to port 0 finds a number that is free at this moment. The probe never listens,
        // so nothing of it can accept a later connection.
        const platform::SocketHandle probe = create();
        EXPECT_EQ(platform::socketBindInet(probe, kLoopback, 0), 0);
        platform::SocketAddress local{};
        EXPECT_EQ(platform::socketLocalAddress(probe, local), 0);
        close(probe);
        return local.port;
    }

    platform::SocketHandle listener_ = 0;
    uint16_t port_ = 0;
    platform::SocketAddress lastPeer_{};
    std::set<platform::SocketHandle> open_;
};

TEST_F(SocketTest, ConnectAcceptSendAndReceiveOverLoopback) {
    EXPECT_FALSE(platform::socketPoll(listener_, kPollReadable)) << "nothing to accept yet";
    // Even from a non-blocking listener the accepted socket blocks: the large
    // send below goes out whole.
    ASSERT_EQ(platform::socketSetNonBlocking(listener_, true), 0);
    platform::SocketHandle client = 0, server = 0;
    connectPair(client, server);

    platform::SocketAddress clientAddress{};
    ASSERT_EQ(platform::socketLocalAddress(client, clientAddress), 0);
    EXPECT_EQ(lastPeer_.family, platform::kAddressFamilyInet);
    EXPECT_EQ(lastPeer_.address, kLoopback);
    // The address that accept reported for the peer must be the client's own local one, port
    // included.
    EXPECT_EQ(lastPeer_.port, clientAddress.port);

    EXPECT_EQ(platform::socketSend(client, "220 ready\r\n", 11), 11);
    ASSERT_TRUE(becomes(server, kPollReadable));
    // Zeroed because a receive adds no terminator; the string comparison below relies on the zero
    // behind the 11 bytes.
    char buffer[64] = {};
    EXPECT_EQ(platform::socketRecv(server, buffer, sizeof(buffer)), 11);
    EXPECT_STREQ(buffer, "220 ready\r\n");

    const std::string block(200000, 'd');
    // The receiving side needs its own thread: 200000 bytes may not fit into the socket buffers,
    // and a blocking send would then wait for a reader that never gets its turn.
    std::thread reader([&] {
        std::string got;
        char chunk[8192];
        // A stream keeps no message boundaries, so the block may arrive in pieces of any size and
        // is collected until complete. The round limit and the break on 0 or an error keep the
        // loop finite.
        for (int round = 0; round < 10000 && got.size() < block.size(); ++round) {
            const int32_t n = platform::socketRecv(client, chunk, sizeof(chunk));
            if (n <= 0) break;
            got.append(chunk, static_cast<size_t>(n));
        }
        EXPECT_EQ(got.size(), block.size());
    });
    EXPECT_EQ(platform::socketSend(server, block.data(), static_cast<int32_t>(block.size())),
              static_cast<int32_t>(block.size()));
    // The thread uses block and client by reference, so it must end before they go out of scope.
    reader.join();
}

TEST_F(SocketTest, IdleConnectionIsWritableOnlyAndThePeekDoesNotWait) {
    platform::SocketHandle client = 0, server = 0;
    connectPair(client, server);
    EXPECT_EQ(pollState(client), "-W-");
    EXPECT_EQ(pollState(server), "-W-");
    // An idle socket has nothing to peek at: the zero-byte receive does not wait.
    const uint32_t before = platform::tickCount();
    EXPECT_EQ(platform::socketPeekNothing(client), NetError::kWouldBlock);
    EXPECT_LT(platform::tickCount() - before, 1000u);
}

TEST_F(SocketTest, PeekNothingLeavesTheDataQueued) {
    platform::SocketHandle client = 0, server = 0;
    connectPair(client, server);
    ASSERT_EQ(platform::socketSend(server, "abc", 3), 3);
    ASSERT_TRUE(becomes(client, kPollReadable));
    // Zero here means that the connection has something to report, against kWouldBlock on an idle
    // one. The receive below still gets all three bytes, so the peek took none.
    EXPECT_EQ(platform::socketPeekNothing(client), 0);
    EXPECT_TRUE(platform::socketPoll(client, kPollReadable));
    char buffer[8] = {};
    EXPECT_EQ(platform::socketRecv(client, buffer, sizeof(buffer)), 3);
    EXPECT_STREQ(buffer, "abc");
}

TEST_F(SocketTest, PeerCloseMakesTheSocketReadableWithAnEmptyReceive) {
    platform::SocketHandle client = 0, server = 0;
    connectPair(client, server);
    close(server);
    ASSERT_TRUE(becomes(client, kPollReadable)) << "state " << pollState(client);
    EXPECT_EQ(pollState(client), "RW-");
    // The peek gives the same 0 as for waiting data. Only a real receive tells the two apart: it
    // returns 0 bytes once the peer has closed.
    EXPECT_EQ(platform::socketPeekNothing(client), 0) << "a closed peer is no error yet";
    char buffer[8];
    EXPECT_EQ(platform::socketRecv(client, buffer, sizeof(buffer)), 0);
}

// A close with unread data resets the connection. Windows and Linux report
// kConnectionReset; Wine passes the reset on as an orderly close. Either way the socket
// turns readable and the receive ends the connection instead of waiting.
TEST_F(SocketTest, ResetMakesTheSocketReadableAndEndsTheReceive) {
    platform::SocketHandle client = 0, server = 0;
    connectPair(client, server);
    ASSERT_EQ(platform::socketSend(client, "unread", 6), 6);
    // Waits until the bytes have reached the server's side. Closed earlier, the server might have
    // nothing unread, and the close would be an ordinary one.
    ASSERT_TRUE(becomes(server, kPollReadable));
    close(server);
    ASSERT_TRUE(becomes(client, kPollReadable)) << "state " << pollState(client);
    char buffer[8];
    const int32_t result = platform::socketRecv(client, buffer, sizeof(buffer));
    EXPECT_TRUE(result == NetError::kConnectionReset || result == 0) << "result " << result;
}

// The error for a socket closed earlier is the system's own: see the
// per-platform tests.
TEST_F(SocketTest, UnknownSocketsAnswerYesInEveryMode) {
    const platform::SocketHandle closed = create();
    close(closed);
    // Besides the closed handle these are zero, a large number never handed out, and two values
    // that are negative when read as a signed 32-bit number.
    const platform::SocketHandle unknown[] = {closed, 0, 1000000, 0x80000000u, 0xFFFFFFFFu};
    for (platform::SocketHandle socket : unknown) {
        // Answering yes means that a loop waiting for readiness does not wait on a dead handle; it
        // moves on to the send or receive, which reports the error.
        EXPECT_EQ(pollState(socket), "RWE") << "socket " << socket;
    }
    // A number that is no mode gets a no even on a valid socket, unlike an unknown socket with a
    // valid mode.
    EXPECT_FALSE(platform::socketPoll(listener_, 4)) << "not a mode";
    EXPECT_FALSE(platform::socketPoll(listener_, 0)) << "not a mode";
    char byte = 0;
    EXPECT_LT(platform::socketSend(closed, &byte, 1), 0);
    EXPECT_LT(platform::socketRecv(closed, &byte, 1), 0);
    EXPECT_LT(platform::socketClose(closed), 0);
    EXPECT_EQ(platform::socketSend(0, &byte, 1), NetError::kNotSocket);
    EXPECT_EQ(platform::socketRecv(0, &byte, 1), NetError::kNotSocket);
    EXPECT_EQ(platform::socketPeekNothing(0), NetError::kNotSocket);
    EXPECT_EQ(platform::socketClose(0), NetError::kNotSocket);
}

TEST_F(SocketTest, ConnectToAClosedPortIsRefused) {
    const uint16_t port = closedPort();
    EXPECT_EQ(platform::socketConnect(create(), loopback(port)), NetError::kConnectionRefused);

    // A family the library does not know is refused before the system sees it.
    platform::SocketAddress unknownFamily = loopback(port_);
    unknownFamily.family = 99;
    EXPECT_EQ(platform::socketConnect(create(), unknownFamily), NetError::kFamilyNotSupported);
    EXPECT_EQ(platform::socketCreate(99), NetError::kFamilyNotSupported);
    // An IPv4 socket cannot reach an IPv6 address (the system's own error).
    platform::SocketAddress inet6{};
    inet6.family = platform::kAddressFamilyInet6;
    inet6.port = port_;
    // Sixteen bytes with only the last set to 1 are ::1, the IPv6 loopback address.
    inet6.address6[15] = 1;
    EXPECT_LT(platform::socketConnect(create(), inet6), 0);
}

TEST_F(SocketTest, BindingABusyPortFails) {
    // Together with APortInTimeWaitCanBeListenedOnAgain this bounds the reuse of ports: one with a
    // live listener is refused, one left over from a finished connection is not.
    const platform::SocketHandle second = create();
    EXPECT_EQ(platform::socketBindInet(second, kLoopback, port_), NetError::kAddressInUse);
}

// An active-mode data port is listened on again once its slice wraps, while
// the last connection on it may still be in TIME_WAIT.
TEST_F(SocketTest, APortInTimeWaitCanBeListenedOnAgain) {
    platform::SocketHandle client = 0, server = 0;
    connectPair(client, server);
    // The side that closes first keeps the port in TIME_WAIT.
    close(server);
    char byte;
    ASSERT_TRUE(becomes(client, kPollReadable));
    EXPECT_EQ(platform::socketRecv(client, &byte, 1), 0);
    // The listener has to go as well, since a port that is still listened on stays busy. What
    // remains is the old connection, and the new socket takes the same number.
    close(listener_);
    const platform::SocketHandle again = create();
    EXPECT_EQ(platform::socketBindInet(again, kLoopback, port_), 0);
    EXPECT_EQ(platform::socketListen(again, 1), 0);
}

TEST_F(SocketTest, NonBlockingConnectCompletesInTheBackground) {
    const platform::SocketHandle client = create();
    ASSERT_EQ(platform::socketSetNonBlocking(client, true), 0);
    // Over loopback the connection may be complete before the call returns, so success at once is
    // as good as kWouldBlock.
    const int32_t result = platform::socketConnect(client, loopback(port_));
    EXPECT_TRUE(result == NetError::kWouldBlock || result == 0) << "result " << result;
    EXPECT_TRUE(becomes(client, kPollWritable));
    EXPECT_FALSE(platform::socketPoll(client, kPollException));
    // Back to blocking mode once the connection stands, so that the send below behaves as on an
    // ordinary socket.
    ASSERT_EQ(platform::socketSetNonBlocking(client, false), 0);
    const platform::SocketHandle server = accept();
    ASSERT_NE(server, 0u);
    EXPECT_EQ(platform::socketSend(client, "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(platform::socketRecv(server, &byte, 1), 1);
}

// Where the failure shows (readable or exceptional) is the system's: see
// the per-platform tests. It shows, and the alive test fails.
TEST_F(SocketTest, FailedNonBlockingConnectShowsAndThePeekFails) {
    const uint16_t port = closedPort();
    const platform::SocketHandle client = create();
    ASSERT_EQ(platform::socketSetNonBlocking(client, true), 0);
    const int32_t result = platform::socketConnect(client, loopback(port));
    EXPECT_TRUE(result == NetError::kWouldBlock || result == NetError::kConnectionRefused) << "result " << result;
    EXPECT_TRUE(becomes(client, kPollReadable, kPollException)) << "state " << pollState(client);
    EXPECT_LT(platform::socketPeekNothing(client), 0);
}

TEST_F(SocketTest, SendingToAClosedPeerFailsWithoutASignal) {
    platform::SocketHandle client = 0, server = 0;
    connectPair(client, server);
    close(server);
    ASSERT_TRUE(becomes(client, kPollReadable));
    const std::string block(4096, 's');
    int32_t result = 0;
    // The first sends can succeed, as the system only queues the data and learns of the closed
    // peer from its answer. The loop therefore repeats for up to 200 rounds with 5 ms pauses. On
    // POSIX such a send can raise SIGPIPE, which by default would end the whole test program.
    for (int round = 0; round < 200 && result >= 0; ++round) {
        result = platform::socketSend(client, block.data(), static_cast<int32_t>(block.size()));
        if (result >= 0) platform::sleepMs(5);
    }
    EXPECT_TRUE(result == NetError::kConnectionReset || result == NetError::kConnectionAborted ||
                result == NetError::kShutDown)
        << "last result " << result;
}

TEST_F(SocketTest, BadArgumentsAreRefused) {
    platform::SocketHandle client = 0, server = 0;
    connectPair(client, server);
    char byte = 0;
    EXPECT_EQ(platform::socketSend(client, &byte, -1), NetError::kInvalidArgument);
    EXPECT_EQ(platform::socketRecv(client, &byte, -1), NetError::kInvalidArgument);
    EXPECT_EQ(platform::socketSend(client, &byte, 0), 0);
    EXPECT_EQ(platform::socketListen(0, 5), NetError::kNotSocket);
    platform::SocketAddress peer{};
    // The client is a valid, connected socket, so the error concerns its state and differs from
    // the kNotSocket given for handle 0.
    EXPECT_EQ(platform::socketAccept(client, peer), NetError::kInvalidArgument) << "not a listener";
}

TEST_F(SocketTest, ReplacedSendAndReceiveReachNoSocket) {
    platform::SocketHandle client = 0, server = 0;
    connectPair(client, server);
    // Static because the table holds plain function pointers: a lambda converts to one only
    // without captures, and a static variable can be used without capturing it.
    static platform::SocketHandle seen = 0;
    platform::systemCalls.socketSend = [](platform::SocketHandle socket, const void*, int32_t) -> int32_t {
        seen = socket;
        return NetError::kWouldBlock;
    };
    platform::systemCalls.socketRecv = [](platform::SocketHandle, void* buffer, int32_t) -> int32_t {
        static_cast<char*>(buffer)[0] = '2';
        return 1;
    };
    EXPECT_EQ(platform::socketSend(client, "hello", 5), NetError::kWouldBlock);
    EXPECT_EQ(seen, client);
    char buffer[8] = {};
    EXPECT_EQ(platform::socketRecv(client, buffer, sizeof(buffer)), 1);
    EXPECT_EQ(buffer[0], '2');
    // The real calls return before the last check, which then asks whether the replaced send let
    // anything through to the server.
    xfrtest::restoreSystemCalls();
    EXPECT_FALSE(platform::socketPoll(server, kPollReadable)) << "the replaced send sent something";
}

TEST(NetStartupTest, DescriptionFitsTheBufferAndEveryStartHasItsCleanup) {
    char description[300];
    memset(description, '#', sizeof(description));
    ASSERT_EQ(platform::netStartup(description, sizeof(description)), 0);
    EXPECT_GT(strlen(description), 0u);
    // At most 256 characters, which together with the terminator fit the 300-byte buffer with room
    // to spare, so the text was not cut here.
    EXPECT_LT(strlen(description), 257u);
    char tiny[5];
    memset(tiny, '#', sizeof(tiny));
    // Told of 4 bytes, the call may store 3 characters and the terminator; the fifth byte stays as
    // a guard.
    EXPECT_EQ(platform::netStartup(tiny, 4), 0);
    EXPECT_EQ(strlen(tiny), 3u);
    EXPECT_EQ(tiny[4], '#');
    EXPECT_EQ(platform::netStartup(nullptr, 0), 0);
    EXPECT_FALSE(platform::blockingCallInProgress());
    // One cleanup for each of the three successful starts above, including the one that asked for
    // no description.
    platform::netCleanup();
    platform::netCleanup();
    platform::netCleanup();
}

// ---- names --------------------------------------------------------------------------

class ResolverTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(platform::netStartup(nullptr, 0), 0); }
    void TearDown() override { platform::netCleanup(); }
};

TEST_F(ResolverTest, LocalhostAndDottedNames) {
    uint32_t addresses[8] = {};
    const int32_t count = platform::resolveIPv4("localhost", addresses, 8);
    ASSERT_GE(count, 1);
    EXPECT_EQ(addresses[0], kLoopback);
    // A set drops duplicates, so its size equals the count only when all the addresses differ.
    EXPECT_EQ(std::set<uint32_t>(addresses, addresses + count).size(), static_cast<size_t>(count))
        << "an address appears twice";

    EXPECT_EQ(platform::resolveIPv4("127.0.0.5", addresses, 8), 1);
    EXPECT_EQ(addresses[0], 0x7F000005u);
    EXPECT_EQ(platform::resolveIPv4("10.1.2.3", addresses, 1), 1);
    EXPECT_EQ(addresses[0], 0x0A010203u);
}

// Without a name server a system may only say "try again" (kTryAgain) for the
// unknown name; platform_posix_test holds the resolver here to kHostNotFound.
TEST_F(ResolverTest, UnknownAndEmptyNamesAreNotFound) {
    uint32_t addresses[4] = {};
    // The .invalid top-level domain is reserved never to exist, so no name server should know this
    // name.
    const int32_t unknown = platform::resolveIPv4("no-such-host.invalid", addresses, 4);
    EXPECT_TRUE(unknown == NetError::kHostNotFound || unknown == NetError::kTryAgain) << "result " << unknown;
    EXPECT_EQ(platform::resolveIPv4("", addresses, 4), NetError::kHostNotFound);
    EXPECT_EQ(platform::resolveIPv4(nullptr, addresses, 4), NetError::kHostNotFound);
    // No room for results is an error of the caller and is reported as such, even though the name
    // itself could be resolved.
    EXPECT_EQ(platform::resolveIPv4("localhost", addresses, 0), NetError::kInvalidArgument);
    EXPECT_EQ(platform::resolveIPv4("localhost", nullptr, 4), NetError::kInvalidArgument);
}

TEST_F(ResolverTest, ThreadsResolveAtTheSameTime) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                uint32_t addresses[4] = {};
                // Each lookup has its own zeroed array, so a result that leaked in from another
                // thread's lookup would show as a wrong address. The threads share just the atomic
                // counter, which is checked after they are joined.
                if (platform::resolveIPv4("localhost", addresses, 4) < 1 || addresses[0] != kLoopback) ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
}

// A name cut to fit is kBadAddress on Windows; a POSIX system may cut it silently.
TEST_F(ResolverTest, LocalHostName) {
    char name[256];
    ASSERT_EQ(platform::localHostName(name, sizeof(name)), 0);
    EXPECT_GT(strlen(name), 0u);
    // One byte has room for the terminator alone. The filler shows that the call wrote it,
    // whichever of the two results it returns.
    char tiny[1] = {'#'};
    const int32_t result = platform::localHostName(tiny, 1);
    EXPECT_EQ(tiny[0], '\0');
    EXPECT_TRUE(result == NetError::kBadAddress || result == 0) << "result " << result;
    EXPECT_EQ(platform::localHostName(name, 0), NetError::kBadAddress);
    EXPECT_EQ(platform::localHostName(nullptr, 16), NetError::kBadAddress);
}

// ---- the system-call seam ---------------------------------------------------------------

// A stand-in for every entry: counts its calls and answers a zero value.
int totalCalls = 0;
// One counter for each table entry: the member pointer is the template argument, so every entry
// gets its own variable without a list of names here.
template <auto Entry>
int callsOf = 0;

template <typename Function>
struct Fake;
template <typename Result, typename... Args>
struct Fake<Result (*)(Args...)> {
    // The entry is part of the template so that two entries with the same signature still get
    // separate functions and counters. Result() gives zero or null and is also valid for void.
    template <auto Entry>
    static Result call(Args...) {
        ++callsOf<Entry>;
        ++totalCalls;
        return Result();
    }
    // Calls a public function with zero arguments (references to zeroed values).
    static void invoke(Result (*function)(Args...)) {
        // Decaying removes references, so the tuple owns a zeroed value for each parameter.
        // Applied as an lvalue, it lets reference parameters bind to its elements, which live
        // until the call returns.
        std::tuple<std::decay_t<Args>...> arguments{};
        std::apply(function, arguments);
    }
};

class SystemCallTable : public testing::Test {
protected:
    void TearDown() override { xfrtest::restoreSystemCalls(); }
};

TEST_F(SystemCallTable, EveryFunctionCallsItsOwnEntryOnce) {
    // The table is compared byte by byte with the defaults, so an entry left replaced by an
    // earlier test would show here.
    EXPECT_EQ(memcmp(&platform::systemCalls, &platform::defaultSystemCalls(), sizeof(platform::SystemCalls)), 0)
        << "the table starts as the system's calls";
#define XFR_FAKE_ENTRY(name) \
    platform::systemCalls.name = &Fake<decltype(&platform::name)>::call<&platform::SystemCalls::name>;
    // The list macro applies its argument to each name, and function and entry share that name.
    // The second pass needs both counters: a function routed to a wrong entry still raises the
    // total by 1, but leaves its own count at 0, and one that calls two entries raises the total
    // by 2.
    XFR_SYSTEM_CALLS(XFR_FAKE_ENTRY)
#undef XFR_FAKE_ENTRY
#define XFR_EXPECT_ROUTED(name)                                                               \
    {                                                                                         \
        const int before = totalCalls;                                                        \
        Fake<decltype(&platform::name)>::invoke(&platform::name);                             \
        EXPECT_EQ(callsOf<&platform::SystemCalls::name>, 1) << #name " missed its entry";     \
        EXPECT_EQ(totalCalls - before, 1) << #name " called other entries";                   \
        EXPECT_NE(platform::defaultSystemCalls().name, nullptr) << #name " has no default";   \
    }
    XFR_SYSTEM_CALLS(XFR_EXPECT_ROUTED)
#undef XFR_EXPECT_ROUTED
}

TEST_F(SystemCallTable, ReplacedEntriesAreUsedUntilRestored) {
    xfrtest::TempDir dir;
    const platform::FileHandle file = platform::fileCreate(inside(dir.path(), "f").c_str(), 0);
    ASSERT_GT(file, 0);
    {
        // Each guard holds its replacement until the end of its block. The file was created before
        // them, with the real calls, so its handle is genuine.
        xfrtest::ScopedSystemCall tick(&platform::SystemCalls::tickCount, [] { return 0xFFFFFFF0u; });
        xfrtest::ScopedSystemCall fail(&platform::SystemCalls::fileWrite,
                                       [](platform::FileHandle, const void*, uint32_t) -> int32_t { return -1; });
        EXPECT_EQ(platform::tickCount(), 0xFFFFFFF0u);
        EXPECT_EQ(platform::fileWrite(file, "abc", 3), -1);
        {
            // Guards nest: the inner one gives back the outer replacement.
            xfrtest::ScopedSystemCall pass(&platform::SystemCalls::fileWrite,
                                           [](platform::FileHandle, const void*, uint32_t count) {
                                               // Claims that all bytes were written without
                                               // touching the file, which the length check further
                                               // down relies on.
                                               return static_cast<int32_t>(count);
                                           });
            EXPECT_EQ(platform::fileWrite(file, "abc", 3), 3);
        }
        EXPECT_EQ(platform::fileWrite(file, "abc", 3), -1);
    }
    EXPECT_EQ(memcmp(&platform::systemCalls, &platform::defaultSystemCalls(), sizeof(platform::SystemCalls)), 0);
    // Three writes were answered by replacements, one of them with success, yet the file must
    // still be empty.
    EXPECT_EQ(platform::fileSeek(file, 0, platform::kSeekEnd), 0) << "a replaced write reached the file";
    // The same handle works with the real call again, so replacing the entries did not disturb the
    // open file.
    EXPECT_EQ(platform::fileWrite(file, "abc", 3), 3);
    EXPECT_EQ(platform::fileSeek(file, 0, platform::kSeekEnd), 3);
    EXPECT_EQ(platform::fileClose(file), 0);
    EXPECT_NE(platform::tickCount(), 0xFFFFFFF0u);
}

}  // namespace
