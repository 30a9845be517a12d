// What only the POSIX platform layer shows: file modes, sparse files,
// descriptor 0 kept off, symbolic links in a search, the patterns it takes,
// the message box on standard error, close-on-exec and blocking flags of
// sockets, resets, and errno values turned into Windows Sockets numbers.
// The contract common to every platform is in platform_test.cpp.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/socket_errors.h"
#include "support/library_test_support.h"

namespace platform = xfr::platform;
using platform::NetError;

namespace {

// ---- files ---------------------------------------------------------------------

class PosixFileTest : public testing::Test {
protected:
    xfrtest::TempDir dir_;
    std::string path_ = dir_.file("data.bin");
};

// Attributes mean nothing to a POSIX file: hidden or not, the mode is the same.
TEST_F(PosixFileTest, NewFilesHaveMode0644WhateverTheAttributes) {
    for (const int attributes : {0, platform::kAttributeHidden}) {
        SCOPED_TRACE("attributes " + std::to_string(attributes));
        std::filesystem::remove(path_);
        const platform::FileHandle file = platform::fileCreate(path_.c_str(), attributes);
        ASSERT_GT(file, 0);
        EXPECT_EQ(platform::fileClose(file), 0);
        EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                      std::filesystem::perms::group_read | std::filesystem::perms::others_read)
            << "mode 0644 before the umask";
    }
}

TEST_F(PosixFileTest, WritesPastFourGibibytesIntoASparseFile) {
    const int64_t far = (int64_t{5} << 30) + 3;  // beyond any 32-bit offset
    const platform::FileHandle file = platform::fileCreate(path_.c_str(), 0);
    ASSERT_GT(file, 0);
    EXPECT_EQ(platform::fileSeek(file, far, platform::kSeekSet), far);
    ASSERT_EQ(platform::fileWrite(file, "xy", 2), 2) << "the file system must allow sparse files";
    EXPECT_EQ(platform::fileSeek(file, 0, platform::kSeekEnd), far + 2);
    EXPECT_EQ(platform::fileSeek(file, -2, platform::kSeekCurrent), far);
    char bytes[8] = {};
    EXPECT_EQ(platform::fileRead(file, bytes, sizeof(bytes)), 2);
    EXPECT_EQ(std::string(bytes, 2), "xy");
    EXPECT_EQ(platform::fileRead(file, bytes, sizeof(bytes)), 0) << "at the end";
    EXPECT_EQ(platform::fileSeek(file, 1, platform::kSeekSet), 1);
    EXPECT_EQ(platform::fileRead(file, bytes, 1), 1);
    EXPECT_EQ(bytes[0], '\0') << "the hole reads as zeros";
    EXPECT_EQ(platform::fileClose(file), 0);
}

// With standard input closed, the system hands out descriptor 0 next; the
// library must never see it, since 0 means "no file" and "no socket".
TEST_F(PosixFileTest, HandlesAreNeverZero) {
    const int savedInput = fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(savedInput, 0) << strerror(errno);
    ASSERT_EQ(close(0), 0);

    const platform::FileHandle created = platform::fileCreate(path_.c_str(), 0);
    const bool zeroFree1 = fcntl(0, F_GETFD) < 0;
    const platform::FileHandle opened = platform::fileOpen(path_.c_str(), platform::kOpenRead);
    const bool zeroFree2 = fcntl(0, F_GETFD) < 0;
    const int32_t socket = platform::socketCreate();
    const bool zeroFree3 = fcntl(0, F_GETFD) < 0;
    const int cloexec = created > 0 ? fcntl(created, F_GETFD) : -1;

    if (created > 0) platform::fileClose(created);
    if (opened > 0) platform::fileClose(opened);
    if (socket > 0) platform::socketClose(static_cast<platform::SocketHandle>(socket));
    ASSERT_EQ(dup2(savedInput, 0), 0);
    close(savedInput);

    EXPECT_GT(created, 0);
    EXPECT_GT(opened, 0);
    EXPECT_GT(socket, 0);
    EXPECT_TRUE(zeroFree1 && zeroFree2 && zeroFree3) << "descriptor 0 was kept open";
    EXPECT_TRUE(cloexec >= 0 && (cloexec & FD_CLOEXEC) != 0) << "moved descriptor keeps close-on-exec";
}

// ---- directory search -------------------------------------------------------------

// Every name a search over the pattern yields, with "/" after directories;
// "<none>" when it does not start.
std::string searched(const std::string& pattern) {
    platform::FindData data{};
    const platform::FindHandle handle = platform::findFirst(pattern.c_str(), data);
    if (handle == 0) return "<none>";
    std::set<std::string> names;
    int entries = 0;
    do {
        names.insert(std::string(data.name) + (data.isDirectory ? "/" : ""));
    } while (++entries < 100 && platform::findNext(handle, data));
    platform::findClose(handle);
    std::string text;
    for (const std::string& name : names) text += name + " ";
    return text;
}

// A link takes the kind of what it points to, as a search elsewhere reports
// the target.
TEST(PosixFindTest, SymbolicLinksTakeTheKindOfTheirTarget) {
    xfrtest::TempDir dir;
    xfrtest::writeFile(dir.file("a.txt"), "a");
    std::filesystem::create_directory(dir.file("sub"));
    std::filesystem::create_directory_symlink(dir.file("sub"), dir.file("linkdir"));
    std::filesystem::create_symlink(dir.file("a.txt"), dir.file("linkfile"));
    EXPECT_EQ(searched(dir.path() + "/*.*"), "../ ./ a.txt linkdir/ linkfile sub/ ");
}

// The layer searches whole directories only; the system matches no other pattern.
TEST(PosixFindTest, OnlyTheSearchAllPatternsStart) {
    xfrtest::TempDir dir;
    xfrtest::writeFile(dir.file("a.txt"), "a");
    for (const std::string& pattern : {dir.file("*.txt"), dir.file("a*"), dir.path(), dir.path() + "/"}) {
        EXPECT_EQ(searched(pattern), "<none>") << "pattern " << pattern;
    }
}

// A directory whose entries take many reads of the search's buffer: every
// name comes once, whole, the longest a name can be among them.
TEST(PosixFindTest, LargeDirectoriesComeWholeAcrossManyReads) {
    xfrtest::TempDir dir;
    std::set<std::string> expected = {".", ".."};
    for (int i = 0; i < 300; ++i) {
        const std::string number = std::to_string(i);
        const std::string name = number + std::string(255 - number.size(), 'n');
        xfrtest::writeFile(dir.file(name), "");
        expected.insert(name);
    }
    const std::string pattern = dir.path() + "/*.*";
    platform::FindData data{};
    const platform::FindHandle handle = platform::findFirst(pattern.c_str(), data);
    ASSERT_NE(handle, 0u);
    std::multiset<std::string> found;
    do {
        found.insert(data.name);
    } while (found.size() < 1000 && platform::findNext(handle, data));
    platform::findClose(handle);
    EXPECT_EQ(found.size(), expected.size());
    EXPECT_TRUE(std::set<std::string>(found.begin(), found.end()) == expected);
}

// Searches live in a fixed pool, one per channel: a 33rd open search does not
// start, and a closed one gives its place back. A handle that was closed, or
// never given, finds nothing.
TEST(PosixFindTest, ThirtyTwoSearchesAtOnce) {
    xfrtest::TempDir dir;
    const std::string pattern = dir.path() + "/*.*";
    std::vector<platform::FindHandle> open;
    platform::FindData data{};
    for (int i = 0; i < 32; ++i) {
        open.push_back(platform::findFirst(pattern.c_str(), data));
        EXPECT_NE(open.back(), 0u) << "search " << i;
    }
    EXPECT_EQ(platform::findFirst(pattern.c_str(), data), 0u);
    platform::findClose(open[5]);
    EXPECT_FALSE(platform::findNext(open[5], data));
    EXPECT_FALSE(platform::findNext(999, data));
    const platform::FindHandle again = platform::findFirst(pattern.c_str(), data);
    EXPECT_NE(again, 0u);
    open[5] = again;
    for (platform::FindHandle handle : open) platform::findClose(handle);
    // Each record was given back.
    for (int i = 0; i < 32; ++i) {
        const platform::FindHandle handle = platform::findFirst(pattern.c_str(), data);
        EXPECT_NE(handle, 0u) << "search " << i;
        open[static_cast<size_t>(i)] = handle;
    }
    for (platform::FindHandle handle : open) platform::findClose(handle);
}

// ---- user interface -----------------------------------------------------------

TEST(PosixMessageBoxTest, WritesCaptionAndTextToStandardError) {
    testing::internal::CaptureStderr();
    platform::messageBox("Info", "Connection refused by remote host.", 0x2030);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Info: Connection refused by remote host.\n");
    testing::internal::CaptureStderr();
    platform::messageBox(nullptr, nullptr, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ": \n");
}

// ---- sockets ------------------------------------------------------------------------

constexpr uint32_t kLoopback = 0x7F000001;
constexpr int kPollReadable = 1, kPollException = 3;

// Waits for the descriptor itself, at most two seconds, past the layer.
bool ready(platform::SocketHandle socket, short events) {
    pollfd entry{static_cast<int>(socket), events, 0};
    return poll(&entry, 1, 2000) == 1;
}

bool hasFlag(platform::SocketHandle socket, int command, int flag) {
    const int flags = fcntl(static_cast<int>(socket), command);
    return flags >= 0 && (flags & flag) != 0;
}

// A listener on 127.0.0.1 and the sockets made from it, all closed at the end.
class PosixSocketTest : public testing::Test {
protected:
    void SetUp() override {
        listener_ = keep(platform::socketCreate());
        ASSERT_EQ(platform::socketBindInet(listener_, kLoopback, 0), 0);
        ASSERT_EQ(platform::socketListen(listener_, 5), 0);
        port_ = portOf(listener_);
    }

    void TearDown() override {
        for (platform::SocketHandle socket : open_) platform::socketClose(socket);
    }

    platform::SocketHandle keep(int32_t socket) {
        EXPECT_GT(socket, 0);
        if (socket <= 0) return 0;
        open_.insert(static_cast<platform::SocketHandle>(socket));
        return static_cast<platform::SocketHandle>(socket);
    }

    static uint16_t portOf(platform::SocketHandle socket) {
        platform::SocketAddress local{};
        EXPECT_EQ(platform::socketLocalAddress(socket, local), 0);
        return local.port;
    }

    static platform::SocketAddress to(uint16_t port) {
        platform::SocketAddress address{};
        address.family = platform::kAddressFamilyInet;
        address.port = port;
        address.address = kLoopback;
        return address;
    }

    // Connects a client and accepts it: the server side.
    platform::SocketHandle acceptFrom(platform::SocketHandle client) {
        EXPECT_EQ(platform::socketConnect(client, to(port_)), 0);
        if (!ready(listener_, POLLIN)) return 0;
        platform::SocketAddress peer{};
        return keep(platform::socketAccept(listener_, peer));
    }

    // Drops a socket without the layer, as a peer process would.
    void drop(platform::SocketHandle socket) {
        close(static_cast<int>(socket));
        open_.erase(socket);
    }

    platform::SocketHandle listener_ = 0;
    uint16_t port_ = 0;
    std::set<platform::SocketHandle> open_;
};

// Child processes must not keep connections open; the accepted socket blocks
// even when its listener does not.
TEST_F(PosixSocketTest, SocketsAreCloseOnExecAndTheNonBlockingFlagIsTheDescriptors) {
    ASSERT_EQ(platform::socketSetNonBlocking(listener_, true), 0);
    EXPECT_TRUE(hasFlag(listener_, F_GETFL, O_NONBLOCK));
    const platform::SocketHandle client = keep(platform::socketCreate());
    const platform::SocketHandle server = acceptFrom(client);
    ASSERT_NE(server, 0u);
    EXPECT_FALSE(hasFlag(server, F_GETFL, O_NONBLOCK));
    for (platform::SocketHandle socket : {listener_, client, server}) {
        EXPECT_TRUE(hasFlag(socket, F_GETFD, FD_CLOEXEC)) << "socket " << socket;
    }
    ASSERT_EQ(platform::socketSetNonBlocking(client, true), 0);
    EXPECT_TRUE(hasFlag(client, F_GETFL, O_NONBLOCK));
    ASSERT_EQ(platform::socketSetNonBlocking(client, false), 0);
    EXPECT_FALSE(hasFlag(client, F_GETFL, O_NONBLOCK));
    EXPECT_TRUE(hasFlag(client, F_GETFD, FD_CLOEXEC)) << "kept across the switch";
}

// A zero linger time makes the close a reset. The system reports it once,
// to whichever call comes first, and the socket stays readable, never
// exceptional: the reader goes on to read the failure.
TEST_F(PosixSocketTest, AResetIsConnectionResetToThePeekOrTheReceive) {
    for (const bool peekFirst : {false, true}) {
        SCOPED_TRACE(peekFirst ? "peek" : "receive");
        const platform::SocketHandle client = keep(platform::socketCreate());
        const platform::SocketHandle server = acceptFrom(client);
        ASSERT_NE(server, 0u);
        const linger abort{1, 0};
        ASSERT_EQ(setsockopt(static_cast<int>(server), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)), 0);
        drop(server);
        ASSERT_TRUE(ready(client, POLLIN));
        EXPECT_TRUE(platform::socketPoll(client, kPollReadable));
        EXPECT_FALSE(platform::socketPoll(client, kPollException));
        if (peekFirst) {
            EXPECT_EQ(platform::socketPeekNothing(client), NetError::kConnectionReset)
                << "the alive test must see the reset";
        } else {
            char buffer[8];
            EXPECT_EQ(platform::socketRecv(client, buffer, sizeof(buffer)), NetError::kConnectionReset);
        }
        EXPECT_TRUE(platform::socketPoll(client, kPollReadable)) << "still readable";
    }
}

TEST_F(PosixSocketTest, ASocketClosedEarlierIsABadDescriptor) {
    const platform::SocketHandle closed = keep(platform::socketCreate());
    ASSERT_EQ(platform::socketClose(closed), 0);
    open_.erase(closed);
    char byte = 0;
    EXPECT_EQ(platform::socketSend(closed, &byte, 1), NetError::kBadFile);
    EXPECT_EQ(platform::socketRecv(closed, &byte, 1), NetError::kBadFile);
    EXPECT_EQ(platform::socketClose(closed), NetError::kBadFile);
}

// The failed connect shows as readable, not exceptional, so that the reader
// goes on to the failing peek.
TEST_F(PosixSocketTest, AFailedNonBlockingConnectIsReadableNotExceptional) {
    const platform::SocketHandle probe = keep(platform::socketCreate());
    ASSERT_EQ(platform::socketBindInet(probe, kLoopback, 0), 0);
    const uint16_t closedPort = portOf(probe);
    drop(probe);

    const platform::SocketHandle client = keep(platform::socketCreate());
    ASSERT_EQ(platform::socketSetNonBlocking(client, true), 0);
    const int32_t result = platform::socketConnect(client, to(closedPort));
    EXPECT_TRUE(result == NetError::kWouldBlock || result == NetError::kConnectionRefused) << "result " << result;
    ASSERT_TRUE(ready(client, POLLIN));
    EXPECT_TRUE(platform::socketPoll(client, kPollReadable));
    EXPECT_FALSE(platform::socketPoll(client, kPollException));
    EXPECT_LT(platform::socketPeekNothing(client), 0);
}

struct ErrnoCase {
    int errnoValue;
    int32_t expected;
};

TEST(PosixSocketErrorTest, ErrnoValuesBecomeWindowsSocketsNumbers) {
    using E = NetError;
    const ErrnoCase cases[] = {
        {EINTR, E::kInterrupted}, {EBADF, E::kBadFile}, {EACCES, E::kAccessDenied},
        {EFAULT, E::kBadAddress}, {EINVAL, E::kInvalidArgument}, {EMFILE, E::kTooManyOpenFiles},
        {EAGAIN, E::kWouldBlock}, {EWOULDBLOCK, E::kWouldBlock}, {EINPROGRESS, E::kWouldBlock},
        {EALREADY, E::kAlready}, {ENOTSOCK, E::kNotSocket}, {EDESTADDRREQ, E::kDestinationRequired},
        {EMSGSIZE, E::kMessageTooBig}, {EPROTOTYPE, E::kProtocolType}, {ENOPROTOOPT, E::kProtocolOption},
        {EPROTONOSUPPORT, E::kProtocolNotSupported}, {ESOCKTNOSUPPORT, E::kSocketTypeNotSupported},
        {EOPNOTSUPP, E::kOperationNotSupported}, {EAFNOSUPPORT, E::kFamilyNotSupported},
        {EADDRINUSE, E::kAddressInUse}, {EADDRNOTAVAIL, E::kAddressNotAvailable},
        {ENETDOWN, E::kNetworkDown}, {ENETUNREACH, E::kNetworkUnreachable}, {ENETRESET, E::kNetworkReset},
        {ECONNABORTED, E::kConnectionAborted}, {ECONNRESET, E::kConnectionReset}, {EPIPE, E::kConnectionReset},
        {ENOBUFS, E::kNoBuffers}, {ENOMEM, E::kNoBuffers}, {EISCONN, E::kAlreadyConnected},
        {ENOTCONN, E::kNotConnected}, {ESHUTDOWN, E::kShutDown}, {ETIMEDOUT, E::kTimedOut},
        {ECONNREFUSED, E::kConnectionRefused}, {EHOSTDOWN, E::kHostDown}, {EHOSTUNREACH, E::kHostUnreachable},
        {EIO, E::kNetworkDown}, {0, E::kNetworkDown},
    };
    for (const ErrnoCase& c : cases) {
        EXPECT_EQ(xfr::platform::posix::socketError(c.errnoValue), c.expected)
            << "errno " << c.errnoValue << " (" << strerror(c.errnoValue) << ")";
    }
}

// ---- names --------------------------------------------------------------------------

// The resolver's "no such name" is kHostNotFound whatever the system's
// reason; other systems may say "try again" without a name server.
TEST(PosixResolverTest, AnUnknownNameIsHostNotFound) {
    uint32_t addresses[4] = {};
    EXPECT_EQ(platform::resolveIPv4("no-such-host.invalid", addresses, 4), NetError::kHostNotFound);
}

}  // namespace
