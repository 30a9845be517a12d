// The Win32 platform layer against the real services: files through
// CreateFileA with the _lopen modes, FindFirstFileA searches, the tick count,
// critical sections, global memory, and Windows Sockets over loopback with
// the error numbers WSAGetLastError reports.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/library_test_support.h"
#include "support/win32_test_support.h"

namespace platform = xfr::platform;

namespace {

constexpr uint32_t kLoopback = 0x7F000001u;
constexpr int kPollReadable = 1, kPollWritable = 2, kPollException = 3;

// ---- files ---------------------------------------------------------------------

std::string contentOf(platform::FileHandle file) {
    std::string text;
    char block[256];
    for (int round = 0; round < 1000; ++round) {
        const int32_t got = platform::fileRead(file, block, sizeof(block));
        if (got <= 0) break;
        text.append(block, static_cast<size_t>(got));
    }
    return text;
}

class FileTest : public testing::Test {
protected:
    xfrtest::TempDir dir_;
    std::string path_ = xfrtest::win32::backslashed(dir_.file("data.bin"));
};

TEST_F(FileTest, CreateGivesReadWriteAccessAndEmptiesAnExistingFile) {
    platform::FileHandle file = platform::fileCreate(path_.c_str(), 0);
    ASSERT_GT(file, 0);
    EXPECT_EQ(platform::fileWrite(file, "hello world", 11), 11);
    EXPECT_EQ(platform::fileSeek(file, 0, platform::kSeekSet), 0);
    EXPECT_EQ(contentOf(file), "hello world");
    EXPECT_EQ(platform::fileClose(file), 0);
    EXPECT_EQ(xfrtest::readFile(path_), "hello world");
    EXPECT_EQ(GetFileAttributesA(path_.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);

    file = platform::fileCreate(path_.c_str(), 0);
    ASSERT_GT(file, 0);
    EXPECT_EQ(platform::fileSeek(file, 0, platform::kSeekEnd), 0) << "emptied";
    EXPECT_EQ(platform::fileClose(file), 0);
}

TEST_F(FileTest, AttributeTwoCreatesAHiddenFile) {
    const platform::FileHandle file = platform::fileCreate(path_.c_str(), platform::kAttributeHidden);
    ASSERT_GT(file, 0);
    EXPECT_EQ(platform::fileClose(file), 0);
    const DWORD attributes = GetFileAttributesA(path_.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u) << "attributes " << attributes;
    EXPECT_TRUE(platform::fileDelete(path_.c_str()));
    EXPECT_EQ(GetFileAttributesA(path_.c_str()), INVALID_FILE_ATTRIBUTES);
}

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
        xfrtest::writeFile(path_, "0123456789");
        const platform::FileHandle file = platform::fileOpen(path_.c_str(), c.mode);
        ASSERT_GT(file, 0);
        char byte = 0;
        EXPECT_EQ(platform::fileRead(file, &byte, 1), c.canRead ? 1 : -1);
        if (c.canRead) {
            EXPECT_EQ(byte, '0');
        }
        EXPECT_EQ(platform::fileSeek(file, 5, platform::kSeekSet), 5);
        EXPECT_EQ(platform::fileWrite(file, "ab", 2), c.canWrite ? 2 : -1);
        EXPECT_EQ(platform::fileSeek(file, 0, platform::kSeekEnd), 10) << "the file kept its length";
        EXPECT_EQ(platform::fileClose(file), 0);
        EXPECT_EQ(xfrtest::readFile(path_), c.canWrite ? "01234ab789" : "0123456789");
    }
}

// Mode 32 (read, deny write), as the size query opens a file: others may
// still read it, nobody may write it meanwhile.
TEST_F(FileTest, DenyWriteKeepsWritersOutWhileTheFileIsOpen) {
    xfrtest::writeFile(path_, "shared");
    const platform::FileHandle reader = platform::fileOpen(path_.c_str(), platform::kOpenRead | platform::kShareDenyWrite);
    ASSERT_GT(reader, 0);
    const HANDLE writer = CreateFileA(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD writerError = GetLastError();
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(writerError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    const platform::FileHandle second = platform::fileOpen(path_.c_str(), platform::kOpenRead | platform::kShareDenyWrite);
    EXPECT_GT(second, 0) << "a second reader is let in";
    if (second > 0) platform::fileClose(second);
    EXPECT_EQ(platform::fileClose(reader), 0);

    // A file open for writing cannot be opened with deny-write at all.
    const platform::FileHandle writing = platform::fileOpen(path_.c_str(), platform::kOpenWrite);
    ASSERT_GT(writing, 0);
    EXPECT_LT(platform::fileOpen(path_.c_str(), platform::kOpenRead | platform::kShareDenyWrite), 0);
    EXPECT_EQ(platform::fileClose(writing), 0);
}

TEST_F(FileTest, MissingFilesAndBadHandlesFail) {
    EXPECT_LT(platform::fileOpen(path_.c_str(), platform::kOpenRead), 0);
    EXPECT_LT(platform::fileOpen(path_.c_str(), platform::kOpenWrite), 0) << "open never creates";
    EXPECT_EQ(GetFileAttributesA(path_.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_LT(platform::fileCreate(xfrtest::win32::backslashed(dir_.file("missing/data.bin")).c_str(), 0), 0);
    EXPECT_LT(platform::fileCreate("", 0), 0);
    EXPECT_LT(platform::fileCreate(nullptr, 0), 0);
    EXPECT_LT(platform::fileOpen(path_.c_str(), 3), 0) << "no such access";

    char byte = 0;
    for (platform::FileHandle bad : {0, -1, 1000000}) {
        SCOPED_TRACE("handle " + std::to_string(bad));
        EXPECT_EQ(platform::fileRead(bad, &byte, 1), -1);
        EXPECT_EQ(platform::fileWrite(bad, &byte, 1), -1);
        EXPECT_EQ(platform::fileSeek(bad, 0, platform::kSeekSet), -1);
        EXPECT_EQ(platform::fileClose(bad), -1);
    }

    xfrtest::writeFile(path_, "x");
    const platform::FileHandle file = platform::fileOpen(path_.c_str(), platform::kOpenRead);
    ASSERT_GT(file, 0);
    EXPECT_EQ(platform::fileSeek(file, 0, 7), -1) << "unknown origin";
    EXPECT_EQ(platform::fileSeek(file, -5, platform::kSeekSet), -1);
    EXPECT_EQ(platform::fileSeek(file, 0, platform::kSeekCurrent), 0) << "a failed seek does not move";
    EXPECT_EQ(platform::fileClose(file), 0);
    EXPECT_EQ(platform::fileClose(file), -1) << "closed twice";

    EXPECT_TRUE(platform::fileDelete(path_.c_str()));
    EXPECT_FALSE(platform::fileDelete(path_.c_str()));
    EXPECT_FALSE(platform::fileDelete(""));
    EXPECT_FALSE(platform::fileDelete(nullptr));
}

TEST_F(FileTest, SeeksPastFourGibibytes) {
    const int64_t beyond = (int64_t{5} << 30) + 3;  // beyond any 32-bit offset
    const platform::FileHandle file = platform::fileCreate(path_.c_str(), 0);
    ASSERT_GT(file, 0);
    EXPECT_EQ(platform::fileSeek(file, beyond, platform::kSeekSet), beyond);
    EXPECT_EQ(platform::fileSeek(file, 0, platform::kSeekCurrent), beyond);
    EXPECT_EQ(platform::fileSeek(file, -beyond, platform::kSeekCurrent), 0);
    ASSERT_EQ(platform::fileWrite(file, "xy", 2), 2);
    EXPECT_EQ(platform::fileSeek(file, -1, platform::kSeekEnd), 1);
    char byte = 0;
    EXPECT_EQ(platform::fileRead(file, &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    EXPECT_EQ(platform::fileRead(file, &byte, 1), 0) << "at the end";
    EXPECT_EQ(platform::fileClose(file), 0);
}

TEST(CurrentDirectoryTest, GivesTheWorkingDirectoryOrZeroWhenItDoesNotFit) {
    char expected[MAX_PATH + 1];
    const DWORD length = GetCurrentDirectoryA(sizeof expected, expected);
    ASSERT_GT(length, 0u);
    char buffer[4096];
    ASSERT_EQ(platform::currentDirectory(buffer, sizeof(buffer)), length);
    EXPECT_STREQ(buffer, expected);
    EXPECT_NE(buffer[0], '/') << "a Windows path";
    EXPECT_EQ(platform::currentDirectory(buffer, length + 1), length);
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(platform::currentDirectory(buffer, length), 0u) << "no room for the terminator";
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(platform::currentDirectory(buffer, 0), 0u);
}

// ---- directory search -------------------------------------------------------------

using Listing = std::map<std::string, bool>;  // name -> isDirectory

std::string describe(const Listing& listing) {
    std::string text;
    for (const auto& [name, isDirectory] : listing) text += name + (isDirectory ? "\\ " : " ");
    return text;
}

class FindTest : public testing::Test {
protected:
    void SetUp() override {
        xfrtest::writeFile(file("a.txt"), "a");
        xfrtest::writeFile(file("noext"), "b");
        xfrtest::writeFile(file("hidden.dat"), "c");
        SetFileAttributesA(file("hidden.dat").c_str(), FILE_ATTRIBUTE_HIDDEN);
        CreateDirectoryA(file("sub").c_str(), nullptr);
    }

    std::string file(const std::string& name) const { return root_ + "\\" + name; }

    Listing search(const std::string& pattern, bool& started) {
        Listing found;
        platform::FindData data{};
        const platform::FindHandle handle = platform::findFirst(pattern.c_str(), data);
        started = handle != 0;
        if (handle == 0) return found;
        int entries = 0;
        do {
            EXPECT_TRUE(found.emplace(data.name, data.isDirectory).second) << "twice: " << data.name;
        } while (++entries < 100 && platform::findNext(handle, data));
        EXPECT_FALSE(platform::findNext(handle, data)) << "the search ended";
        platform::findClose(handle);
        return found;
    }

    xfrtest::TempDir dir_;
    std::string root_ = xfrtest::win32::backslashed(dir_.path());
};

TEST_F(FindTest, StarDotStarListsEveryEntryWithItsKind) {
    const Listing expected = {{".", true},           {"..", true},  {"a.txt", false},
                              {"hidden.dat", false}, {"sub", true}, {"noext", false}};
    bool started = false;
    const Listing found = search(root_ + "\\*.*", started);
    ASSERT_TRUE(started);
    EXPECT_EQ(found, expected) << "expected " << describe(expected) << "\nactual   " << describe(found);
}

TEST_F(FindTest, TheSystemMatchesOtherPatternsToo) {
    bool started = false;
    const Listing found = search(root_ + "\\*.txt", started);
    ASSERT_TRUE(started);
    EXPECT_EQ(found, (Listing{{"a.txt", false}})) << describe(found);
}

TEST_F(FindTest, MissingDirectoriesDoNotStart) {
    for (const std::string& pattern : {file("missing\\*.*"), file("*.none"), std::string()}) {
        platform::FindData data{};
        EXPECT_EQ(platform::findFirst(pattern.c_str(), data), 0u) << "pattern " << pattern;
    }
    platform::FindData data{};
    EXPECT_EQ(platform::findFirst(nullptr, data), 0u);
    EXPECT_FALSE(platform::findNext(0, data));
    platform::findClose(0);
}

// ---- time, lock, memory ---------------------------------------------------------------

TEST(TimeTest, TickCountIsGetTickCountAndFollowsSleeps) {
    const uint32_t before = platform::tickCount();
    EXPECT_LE(before - GetTickCount(), 20u) << "the same clock";
    platform::sleepMs(60);
    const uint32_t slept = platform::tickCount() - before;
    // Wine's GetTickCount lags by up to a timer period or so.
    EXPECT_GE(slept, 35u);
    EXPECT_LT(slept, 60000u);
    platform::sleepMs(0);
}

TEST(TimeTest, LocalTimeIsTheCalendarsTime) {
    SYSTEMTIME system{};
    GetLocalTime(&system);
    platform::LocalTime now{};
    platform::localTime(now);
    EXPECT_EQ(now.year, system.wYear);
    EXPECT_EQ(now.month, system.wMonth);
    EXPECT_EQ(now.day, system.wDay);
    EXPECT_NEAR(now.hour * 3600 + now.minute * 60 + now.second,
                system.wHour * 3600 + system.wMinute * 60 + system.wSecond, 2);
    EXPECT_GE(now.millisecond, 0);
    EXPECT_LE(now.millisecond, 999);
}

TEST(LockTest, IsRecursiveAndExcludesOtherThreads) {
    platform::CriticalSection lock;
    lock.create();
    lock.enter();
    lock.enter();
    std::atomic<bool> otherIn{false};
    std::thread other([&] {
        lock.enter();
        otherIn = true;
        lock.leave();
    });
    platform::sleepMs(50);
    EXPECT_FALSE(otherIn) << "a second thread got in while the lock was held";
    lock.leave();
    platform::sleepMs(20);
    EXPECT_FALSE(otherIn) << "released after one of two enters";
    lock.leave();
    other.join();
    EXPECT_TRUE(otherIn);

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
    lock.destroy();
}

TEST(MemoryTest, GlobalBlocksAreZeroFilledAndKeepTheirAddress) {
    const platform::MemoryHandle handle = platform::memoryAlloc(100000);
    ASSERT_NE(handle, 0u);
    EXPECT_GE(GlobalSize(reinterpret_cast<HGLOBAL>(handle)), 100000u);
    auto* bytes = static_cast<unsigned char*>(platform::memoryLock(handle));
    ASSERT_NE(bytes, nullptr);
    for (size_t i = 0; i < 100000; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
    memset(bytes, 0xAB, 100000);
    platform::memoryUnlock(handle);
    EXPECT_EQ(platform::memoryLock(handle), bytes);
    platform::memoryUnlock(handle);
    platform::memoryFree(handle);

    const platform::MemoryHandle empty = platform::memoryAlloc(0);
    EXPECT_NE(empty, 0u);
    platform::memoryFree(empty);
    EXPECT_EQ(platform::memoryLock(0), nullptr);
}

// ---- sockets ---------------------------------------------------------------------------

platform::SocketAddress loopback(uint16_t port) {
    platform::SocketAddress address{};
    address.family = platform::kAddressFamilyInet;
    address.port = port;
    address.address = kLoopback;
    return address;
}

// A listener on 127.0.0.1; sockets made by a test are closed afterwards.
class SocketTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(platform::netStartup(nullptr, 0), 0);
        listener_ = create();
        ASSERT_EQ(platform::socketBind(listener_, kLoopback, 0), 0);
        ASSERT_EQ(platform::socketListen(listener_, 5), 0);
        platform::SocketAddress local{};
        ASSERT_EQ(platform::socketLocalAddress(listener_, local), 0);
        port_ = local.port;
    }

    void TearDown() override {
        for (platform::SocketHandle socket : open_) closesocket(socket);
        platform::hooks = platform::Hooks{};
        platform::netCleanup();
    }

    platform::SocketHandle create() {
        const int32_t socket = platform::socketCreate();
        EXPECT_GT(socket, 0);
        if (socket > 0) open_.insert(static_cast<platform::SocketHandle>(socket));
        return socket > 0 ? static_cast<platform::SocketHandle>(socket) : 0;
    }

    // Closes a socket behind the layer's back, as a peer would.
    void closeNow(platform::SocketHandle socket) {
        closesocket(socket);
        open_.erase(socket);
    }

    static std::string pollState(platform::SocketHandle socket) {
        std::string state;
        state += platform::socketPoll(socket, kPollReadable) ? 'R' : '-';
        state += platform::socketPoll(socket, kPollWritable) ? 'W' : '-';
        state += platform::socketPoll(socket, kPollException) ? 'E' : '-';
        return state;
    }

    static bool becomes(platform::SocketHandle socket, int mode) {
        for (int round = 0; round < 200; ++round) {
            if (platform::socketPoll(socket, mode)) return true;
            platform::sleepMs(10);
        }
        return false;
    }

    platform::SocketHandle accept() {
        if (!becomes(listener_, kPollReadable)) return 0;
        platform::SocketAddress peer{};
        const int32_t socket = platform::socketAccept(listener_, peer);
        EXPECT_GT(socket, 0);
        if (socket <= 0) return 0;
        open_.insert(static_cast<platform::SocketHandle>(socket));
        lastPeer_ = peer;
        return static_cast<platform::SocketHandle>(socket);
    }

    void connectPair(platform::SocketHandle& client, platform::SocketHandle& server) {
        client = create();
        ASSERT_EQ(platform::socketConnect(client, loopback(port_)), 0);
        server = accept();
        ASSERT_NE(server, 0u);
    }

    platform::SocketHandle listener_ = 0;
    uint16_t port_ = 0;
    platform::SocketAddress lastPeer_{};
    std::set<platform::SocketHandle> open_;
};

TEST_F(SocketTest, StartupAsksForVersionOneOneAndDescribesTheSocketLayer) {
    char description[300];
    memset(description, '#', sizeof description);
    ASSERT_EQ(platform::netStartup(description, sizeof description), 0);
    EXPECT_GT(strlen(description), 0u);
    EXPECT_LT(strlen(description), 257u);
    char tiny[5];
    memset(tiny, '#', sizeof tiny);
    EXPECT_EQ(platform::netStartup(tiny, 4), 0);
    EXPECT_EQ(strlen(tiny), 3u);
    EXPECT_EQ(tiny[4], '#');
    EXPECT_FALSE(platform::blockingCallInProgress());
    platform::netCleanup();
    platform::netCleanup();
}

TEST_F(SocketTest, ConnectAcceptSendAndReceiveOverLoopback) {
    EXPECT_FALSE(platform::socketPoll(listener_, kPollReadable)) << "nothing to accept yet";
    // An accepted socket would take the listener's non-blocking mode; the
    // layer hands it out blocking.
    ASSERT_EQ(platform::socketSetNonBlocking(listener_, true), 0);
    platform::SocketHandle client = 0, server = 0;
    connectPair(client, server);

    platform::SocketAddress clientAddress{};
    ASSERT_EQ(platform::socketLocalAddress(client, clientAddress), 0);
    EXPECT_EQ(lastPeer_.family, platform::kAddressFamilyInet);
    EXPECT_EQ(lastPeer_.address, kLoopback);
    EXPECT_EQ(lastPeer_.port, clientAddress.port);

    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(client)), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << "child processes must not keep the connection";

    EXPECT_EQ(platform::socketSend(client, "220 ready\r\n", 11), 11);
    ASSERT_TRUE(becomes(server, kPollReadable));
    char buffer[64] = {};
    EXPECT_EQ(platform::socketRecv(server, buffer, sizeof(buffer)), 11);
    EXPECT_STREQ(buffer, "220 ready\r\n");

    // A large block goes out whole on the blocking accepted socket.
    const std::string block(200000, 'd');
    std::thread reader([&] {
        std::string got;
        char chunk[8192];
        for (int round = 0; round < 10000 && got.size() < block.size(); ++round) {
            const int32_t n = platform::socketRecv(client, chunk, sizeof(chunk));
            if (n <= 0) break;
            got.append(chunk, static_cast<size_t>(n));
        }
        EXPECT_EQ(got.size(), block.size());
    });
    EXPECT_EQ(platform::socketSend(server, block.data(), static_cast<int32_t>(block.size())),
              static_cast<int32_t>(block.size()));
    reader.join();
}

TEST_F(SocketTest, IdleConnectionIsWritableOnlyAndThePeekDoesNotWait) {
    platform::SocketHandle client = 0, server = 0;
    connectPair(client, server);
    EXPECT_EQ(pollState(client), "-W-");
    EXPECT_EQ(pollState(server), "-W-");
    const uint32_t before = GetTickCount();
    EXPECT_EQ(platform::socketPeekNothing(client), -10035);
    EXPECT_LT(GetTickCount() - before, 1000u);
}

TEST_F(SocketTest, PeekNothingLeavesTheDataQueued) {
    platform::SocketHandle client = 0, server = 0;
    connectPair(client, server);
    ASSERT_EQ(platform::socketSend(server, "abc", 3), 3);
    ASSERT_TRUE(becomes(client, kPollReadable));
    EXPECT_EQ(platform::socketPeekNothing(client), 0);
    EXPECT_TRUE(platform::socketPoll(client, kPollReadable));
    char buffer[8] = {};
    EXPECT_EQ(platform::socketRecv(client, buffer, sizeof(buffer)), 3);
    EXPECT_STREQ(buffer, "abc");
}

TEST_F(SocketTest, PeerCloseMakesTheSocketReadableWithAnEmptyReceive) {
    platform::SocketHandle client = 0, server = 0;
    connectPair(client, server);
    closeNow(server);
    ASSERT_TRUE(becomes(client, kPollReadable)) << "state " << pollState(client);
    EXPECT_EQ(pollState(client), "RW-");
    EXPECT_EQ(platform::socketPeekNothing(client), 0) << "a closed peer is no error yet";
    char buffer[8];
    EXPECT_EQ(platform::socketRecv(client, buffer, sizeof(buffer)), 0);
}

// Windows reports the reset as -10054 (WSAECONNRESET); Wine passes it on as
// an orderly close. Either way the socket turns readable and the receive
// ends the connection instead of waiting.
TEST_F(SocketTest, ResetMakesTheSocketReadableAndEndsTheReceive) {
    platform::SocketHandle client = 0, server = 0;
    connectPair(client, server);
    // Closing with unread data makes the close a reset.
    ASSERT_EQ(platform::socketSend(client, "unread", 6), 6);
    ASSERT_TRUE(becomes(server, kPollReadable));
    closeNow(server);
    ASSERT_TRUE(becomes(client, kPollReadable)) << "state " << pollState(client);
    char buffer[8];
    const int32_t result = platform::socketRecv(client, buffer, sizeof(buffer));
    EXPECT_TRUE(result == -10054 || result == 0) << "result " << result;
}

TEST_F(SocketTest, UnknownSocketsAnswerYesInEveryModeAndFailWithNotASocket) {
    const platform::SocketHandle closed = create();
    closeNow(closed);
    for (platform::SocketHandle socket : {closed, 0u, 0xFFFFFFFFu}) {
        EXPECT_EQ(pollState(socket), "RWE") << "socket " << socket;
    }
    EXPECT_FALSE(platform::socketPoll(listener_, 4)) << "not a mode";
    char byte = 0;
    EXPECT_EQ(platform::socketSend(closed, &byte, 1), -10038);
    EXPECT_EQ(platform::socketRecv(closed, &byte, 1), -10038);
    EXPECT_EQ(platform::socketClose(closed), -10038);
    EXPECT_EQ(platform::socketPeekNothing(closed), -10038);
    EXPECT_EQ(platform::socketSend(0, &byte, 1), -10038);
    EXPECT_EQ(platform::socketClose(0), -10038);
}

TEST_F(SocketTest, ConnectToAClosedPortIsRefusedWithWsaeConnRefused) {
    const platform::SocketHandle probe = create();
    ASSERT_EQ(platform::socketBind(probe, kLoopback, 0), 0);
    platform::SocketAddress local{};
    ASSERT_EQ(platform::socketLocalAddress(probe, local), 0);
    closeNow(probe);

    const platform::SocketHandle client = create();
    EXPECT_EQ(platform::socketConnect(client, loopback(local.port)), -10061);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED) << "the number is the system's own";

    platform::SocketAddress wrongFamily = loopback(port_);
    wrongFamily.family = 23;
    EXPECT_EQ(platform::socketConnect(create(), wrongFamily), -10047);
}

TEST_F(SocketTest, BindingABusyPortFails) {
    const platform::SocketHandle second = create();
    EXPECT_EQ(platform::socketBind(second, kLoopback, port_), -10048);
}

TEST_F(SocketTest, NonBlockingConnectCompletesInTheBackground) {
    const platform::SocketHandle client = create();
    ASSERT_EQ(platform::socketSetNonBlocking(client, true), 0);
    const int32_t result = platform::socketConnect(client, loopback(port_));
    EXPECT_TRUE(result == -10035 || result == 0) << "result " << result;
    EXPECT_TRUE(becomes(client, kPollWritable));
    EXPECT_FALSE(platform::socketPoll(client, kPollException));
    ASSERT_EQ(platform::socketSetNonBlocking(client, false), 0);
    const platform::SocketHandle server = accept();
    ASSERT_NE(server, 0u);
    EXPECT_EQ(platform::socketSend(client, "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(platform::socketRecv(server, &byte, 1), 1);
}

TEST_F(SocketTest, FailedNonBlockingConnectShowsAnException) {
    const platform::SocketHandle probe = create();
    ASSERT_EQ(platform::socketBind(probe, kLoopback, 0), 0);
    platform::SocketAddress local{};
    ASSERT_EQ(platform::socketLocalAddress(probe, local), 0);
    closeNow(probe);

    const platform::SocketHandle client = create();
    ASSERT_EQ(platform::socketSetNonBlocking(client, true), 0);
    const int32_t result = platform::socketConnect(client, loopback(local.port));
    EXPECT_TRUE(result == -10035 || result == -10061) << "result " << result;
    EXPECT_TRUE(becomes(client, kPollException)) << "state " << pollState(client);
}

TEST_F(SocketTest, BadArgumentsAreRefused) {
    platform::SocketHandle client = 0, server = 0;
    connectPair(client, server);
    char byte = 0;
    EXPECT_EQ(platform::socketSend(client, &byte, -1), -10022);
    EXPECT_EQ(platform::socketRecv(client, &byte, -1), -10022);
    EXPECT_EQ(platform::socketSend(client, &byte, 0), 0);
    EXPECT_EQ(platform::socketListen(0, 5), -10038);
    platform::SocketAddress peer{};
    EXPECT_EQ(platform::socketAccept(client, peer), -10022) << "not a listener";
}

TEST_F(SocketTest, HooksReplaceSendAndReceive) {
    platform::SocketHandle client = 0, server = 0;
    connectPair(client, server);
    platform::hooks.socketSend = [](platform::SocketHandle, const void*, int32_t) -> int32_t { return -10035; };
    platform::hooks.socketRecv = [](platform::SocketHandle, void* buffer, int32_t) -> int32_t {
        static_cast<char*>(buffer)[0] = '2';
        return 1;
    };
    EXPECT_EQ(platform::socketSend(client, "hello", 5), -10035);
    char buffer[8] = {};
    EXPECT_EQ(platform::socketRecv(client, buffer, sizeof(buffer)), 1);
    EXPECT_EQ(buffer[0], '2');
    platform::hooks = platform::Hooks{};
    EXPECT_FALSE(platform::socketPoll(server, kPollReadable)) << "the hooked send sent nothing";
}

// ---- names ------------------------------------------------------------------------------

class ResolverTest : public testing::Test {
protected:
    xfrtest::win32::WinsockSession winsock_;
};

TEST_F(ResolverTest, LocalhostAndDottedNames) {
    ASSERT_EQ(winsock_.error(), 0);
    uint32_t addresses[8] = {};
    const int32_t count = platform::resolveIPv4("localhost", addresses, 8);
    ASSERT_GE(count, 1);
    EXPECT_EQ(addresses[0], kLoopback);
    EXPECT_EQ(std::set<uint32_t>(addresses, addresses + count).size(), static_cast<size_t>(count));
    EXPECT_EQ(platform::resolveIPv4("127.0.0.5", addresses, 8), 1);
    EXPECT_EQ(addresses[0], 0x7F000005u);
}

TEST_F(ResolverTest, UnknownAndEmptyNamesAreNotFound) {
    ASSERT_EQ(winsock_.error(), 0);
    uint32_t addresses[4] = {};
    const int32_t unknown = platform::resolveIPv4("no-such-host.invalid", addresses, 4);
    // Without a name server the system may only say "try again".
    EXPECT_TRUE(unknown == -11001 || unknown == -11002) << "result " << unknown;
    EXPECT_EQ(platform::resolveIPv4("", addresses, 4), -11001);
    EXPECT_EQ(platform::resolveIPv4(nullptr, addresses, 4), -11001);
    EXPECT_EQ(platform::resolveIPv4("localhost", addresses, 0), -10022);
    EXPECT_EQ(platform::resolveIPv4("localhost", nullptr, 4), -10022);
}

TEST(ResolverWithoutStartupTest, ReportsThatTheSocketLayerIsNotStarted) {
    uint32_t addresses[4] = {};
    EXPECT_EQ(platform::resolveIPv4("localhost", addresses, 4), -10093);
}

TEST_F(ResolverTest, ThreadsResolveAtTheSameTime) {
    ASSERT_EQ(winsock_.error(), 0);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                uint32_t addresses[4] = {};
                if (platform::resolveIPv4("localhost", addresses, 4) < 1 || addresses[0] != kLoopback) ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
}

TEST_F(ResolverTest, LocalHostName) {
    ASSERT_EQ(winsock_.error(), 0);
    char name[256];
    ASSERT_EQ(platform::localHostName(name, sizeof(name)), 0);
    EXPECT_GT(strlen(name), 0u);
    char tiny[1] = {'#'};
    EXPECT_EQ(platform::localHostName(tiny, 1), -10014);
    EXPECT_EQ(tiny[0], '\0');
    EXPECT_EQ(platform::localHostName(name, 0), -10014);
}

}  // namespace
