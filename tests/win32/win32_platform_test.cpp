// What only the Win32 platform layer shows, checked against the system's own
// services: the _lcreat attributes and _lopen sharing modes against a second
// opener, the search that the system matches, the tick count that is
// GetTickCount, global memory, sockets that child processes do not inherit,
// and the error numbers WSAGetLastError reports. The contract common to
// every platform is in tests/platform/platform_test.cpp, which runs here too.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "platform/platform.h"
#include "support/library_test_support.h"
#include "support/win32_test_support.h"

namespace platform = xfr::platform;
using platform::NetError;

namespace {

constexpr uint32_t kLoopback = 0x7F000001u;
constexpr int kPollReadable = 1, kPollWritable = 2, kPollException = 3;

// ---- files ---------------------------------------------------------------------

class Win32FileTest : public testing::Test {
protected:
    xfrtest::TempDir dir_;
    std::string path_ = xfrtest::win32::backslashed(dir_.file("data.bin"));
};

TEST_F(Win32FileTest, AttributeTwoCreatesAHiddenFileAndZeroAPlainOne) {
    struct Case {
        int attributes;
        bool hidden;
    };
    for (const Case c : {Case{0, false}, Case{platform::kAttributeHidden, true}}) {
        SCOPED_TRACE("attributes " + std::to_string(c.attributes));
        const platform::FileHandle file = platform::fileCreate(path_.c_str(), c.attributes);
        ASSERT_GT(file, 0);
        EXPECT_EQ(platform::fileClose(file), 0);
        const DWORD attributes = GetFileAttributesA(path_.c_str());
        ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ((attributes & FILE_ATTRIBUTE_HIDDEN) != 0, c.hidden) << "attributes " << attributes;
        EXPECT_TRUE(platform::fileDelete(path_.c_str()));
        EXPECT_EQ(GetFileAttributesA(path_.c_str()), INVALID_FILE_ATTRIBUTES);
    }
}

// Mode 32 (read, deny write), as the size query opens a file: others may
// still read it, nobody may write it meanwhile.
TEST_F(Win32FileTest, DenyWriteKeepsWritersOutWhileTheFileIsOpen) {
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

TEST(Win32CurrentDirectoryTest, IsGetCurrentDirectorysAnswer) {
    char expected[MAX_PATH + 1];
    const DWORD length = GetCurrentDirectoryA(sizeof expected, expected);
    ASSERT_GT(length, 0u);
    char buffer[MAX_PATH + 1];
    ASSERT_EQ(platform::currentDirectory(buffer, sizeof(buffer)), length);
    EXPECT_STREQ(buffer, expected);
}

// ---- directory search -------------------------------------------------------------

class Win32FindTest : public testing::Test {
protected:
    void SetUp() override {
        xfrtest::writeFile(file("a.txt"), "a");
        xfrtest::writeFile(file("hidden.dat"), "c");
        SetFileAttributesA(file("hidden.dat").c_str(), FILE_ATTRIBUTE_HIDDEN);
        CreateDirectoryA(file("sub").c_str(), nullptr);
    }

    std::string file(const std::string& name) const { return root_ + "\\" + name; }

    // The names the search yields, with "\" after directories.
    static std::set<std::string> search(const std::string& pattern) {
        std::set<std::string> names;
        platform::FindData data{};
        const platform::FindHandle handle = platform::findFirst(pattern.c_str(), data);
        if (handle == 0) return names;
        int entries = 0;
        do {
            names.insert(std::string(data.name) + (data.isDirectory ? "\\" : ""));
        } while (++entries < 100 && platform::findNext(handle, data));
        platform::findClose(handle);
        return names;
    }

    xfrtest::TempDir dir_;
    std::string root_ = xfrtest::win32::backslashed(dir_.path());
};

TEST_F(Win32FindTest, HiddenFilesAreListedToo) {
    EXPECT_EQ(search(root_ + "\\*.*"), (std::set<std::string>{".\\", "..\\", "a.txt", "hidden.dat", "sub\\"}));
}

TEST_F(Win32FindTest, TheSystemMatchesOtherPatternsToo) {
    EXPECT_EQ(search(root_ + "\\*.txt"), (std::set<std::string>{"a.txt"}));
    EXPECT_EQ(search(root_ + "\\a*"), (std::set<std::string>{"a.txt"}));
}

// ---- time, memory ---------------------------------------------------------------------

TEST(Win32TimeTest, TickCountIsGetTickCount) {
    const uint32_t before = GetTickCount();
    EXPECT_LE(platform::tickCount() - before, 20u) << "the same clock";
}

TEST(Win32MemoryTest, BlocksAreGlobalMemory) {
    const platform::MemoryHandle handle = platform::memoryAlloc(100000);
    ASSERT_NE(handle, 0u);
    EXPECT_GE(GlobalSize(reinterpret_cast<HGLOBAL>(handle)), 100000u);
    platform::memoryFree(handle);
}

// ---- sockets ---------------------------------------------------------------------------

platform::SocketAddress loopback(uint16_t port) { return platform::inetAddress(kLoopback, port); }

// A socket of the layer, closed at the end of the test.
class OwnedSocket {
public:
    OwnedSocket() : socket_(platform::socketCreate()) {}
    ~OwnedSocket() {
        if (socket_ > 0) closesocket(socket_);
    }
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
    platform::SocketHandle get() const { return socket_ > 0 ? static_cast<platform::SocketHandle>(socket_) : 0; }

private:
    int32_t socket_;
};

// A port that nobody listens on: bound once, then closed.
uint16_t closedPort() {
    const SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    closesocket(probe);
    return ntohs(address.sin_port);
}

bool becomes(platform::SocketHandle socket, int mode) {
    for (int round = 0; round < 200; ++round) {
        if (platform::socketPoll(socket, mode)) return true;
        platform::sleepMs(10);
    }
    return false;
}

class Win32SocketTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(winsock_.error(), 0); }
    xfrtest::win32::WinsockSession winsock_;
};

TEST_F(Win32SocketTest, ChildProcessesDoNotInheritSockets) {
    OwnedSocket listener;
    ASSERT_EQ(platform::socketBindInet(listener.get(), kLoopback, 0), 0);
    ASSERT_EQ(platform::socketListen(listener.get(), 1), 0);
    platform::SocketAddress local{};
    ASSERT_EQ(platform::socketLocalAddress(listener.get(), local), 0);
    OwnedSocket client;
    ASSERT_EQ(platform::socketConnect(client.get(), loopback(local.port)), 0);
    ASSERT_TRUE(becomes(listener.get(), kPollReadable));
    platform::SocketAddress peer{};
    const int32_t accepted = platform::socketAccept(listener.get(), peer);
    ASSERT_GT(accepted, 0);
    for (const platform::SocketHandle socket :
         {listener.get(), client.get(), static_cast<platform::SocketHandle>(accepted)}) {
        DWORD flags = 0;
        ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(socket)), &flags));
        EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << "socket " << socket;
    }
    closesocket(static_cast<SOCKET>(accepted));
}

TEST_F(Win32SocketTest, ASocketClosedEarlierIsNotASocket) {
    const int32_t created = platform::socketCreate();
    ASSERT_GT(created, 0);
    const auto closed = static_cast<platform::SocketHandle>(created);
    ASSERT_EQ(platform::socketClose(closed), 0);
    char byte = 0;
    EXPECT_EQ(platform::socketSend(closed, &byte, 1), NetError::kNotSocket);
    EXPECT_EQ(platform::socketRecv(closed, &byte, 1), NetError::kNotSocket);
    EXPECT_EQ(platform::socketClose(closed), NetError::kNotSocket);
    EXPECT_EQ(platform::socketPeekNothing(closed), NetError::kNotSocket);
}

TEST_F(Win32SocketTest, ARefusedConnectIsWsaeConnRefused) {
    OwnedSocket client;
    EXPECT_EQ(platform::socketConnect(client.get(), loopback(closedPort())), NetError::kConnectionRefused);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED) << "the number is the system's own";
}

// select reports a failed connect among the exceptions; the writable poll
// answers yes too, so that the wait for the connection ends as on POSIX.
TEST_F(Win32SocketTest, AFailedNonBlockingConnectShowsAnException) {
    OwnedSocket client;
    ASSERT_EQ(platform::socketSetNonBlocking(client.get(), true), 0);
    const int32_t result = platform::socketConnect(client.get(), loopback(closedPort()));
    EXPECT_TRUE(result == NetError::kWouldBlock || result == NetError::kConnectionRefused) << "result " << result;
    EXPECT_TRUE(becomes(client.get(), kPollException));
    EXPECT_TRUE(platform::socketPoll(client.get(), kPollWritable));
    EXPECT_LT(platform::socketConnectError(client.get()), 0);
}

// ---- names ------------------------------------------------------------------------------

TEST(Win32ResolverTest, ReportsThatTheSocketLayerIsNotStarted) {
    uint32_t addresses[4] = {};
    EXPECT_EQ(platform::resolveIPv4("localhost", addresses, 4), NetError::kNotInitialised);
}

TEST_F(Win32SocketTest, AHostNameThatDoesNotFitIsABadAddress) {
    char tiny[1] = {'#'};
    EXPECT_EQ(platform::localHostName(tiny, 1), NetError::kBadAddress);
    EXPECT_EQ(tiny[0], '\0');
}

}  // namespace
