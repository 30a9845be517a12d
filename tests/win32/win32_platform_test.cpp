// What only the Win32 platform layer shows, checked against the system's own
// services: the _lcreat attributes and _lopen sharing modes against a second
// opener, the search that the system matches, the tick count that is
// GetTickCount, global memory, sockets that child processes do not inherit,
// the error numbers WSAGetLastError reports, IPv6 sockets on ::1 and the
// resolver's answers under the system's getaddrinfo. The contract common to
// every platform is in tests/platform/platform_test.cpp, which runs here too.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/library_test_support.h"
#include "support/test_sockets.h"
#include "support/win32_test_support.h"

namespace platform = xfr::platform;
using platform::NetError;

namespace {

constexpr uint32_t kLoopback = 0x7F000001u;
constexpr int kPollReadable = 1, kPollWritable = 2, kPollException = 3;

// ---- files ---------------------------------------------------------------------

class Win32FileTest : public testing::Test {
protected:
    // dir_ must stay ahead of path_, whose initialiser asks it for the file name.
    xfrtest::TempDir dir_;
    std::string path_ = xfrtest::win32::backslashed(dir_.file("data.bin"));
};

TEST_F(Win32FileTest, AttributeTwoCreatesAHiddenFileAndZeroAPlainOne) {
    struct Case {
        int attributes;
        bool hidden;
    };
    // Both rounds use the same path. The delete at the end of each lets the next one create a new
    // file instead of reopening an old one with its attributes.
    for (const Case c : {Case{0, false}, Case{platform::kAttributeHidden, true}}) {
        SCOPED_TRACE("attributes " + std::to_string(c.attributes));
        const platform::FileHandle file = platform::fileCreate(path_.c_str(), c.attributes);
        ASSERT_GT(file, 0);
        // Closed before the attributes are read and the file deleted, since an open handle could
        // make the delete fail.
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
    // The writer shares reading and writing, so only the deny-write of the open reader can turn it
    // away.
    const HANDLE writer = CreateFileA(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Read at once, before a test macro or another call can change the thread's last error.
    const DWORD writerError = GetLastError();
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(writerError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    // Two readers that both deny writing get along, because neither asks for write access.
    const platform::FileHandle second = platform::fileOpen(path_.c_str(), platform::kOpenRead | platform::kShareDenyWrite);
    EXPECT_GT(second, 0) << "a second reader is let in";
    if (second > 0) platform::fileClose(second);
    // The reader has to be gone before the file is opened for writing below, or its deny-write
    // would refuse that open.
    EXPECT_EQ(platform::fileClose(reader), 0);

    // A file open for writing cannot be opened with deny-write at all.
    const platform::FileHandle writing = platform::fileOpen(path_.c_str(), platform::kOpenWrite);
    ASSERT_GT(writing, 0);
    EXPECT_LT(platform::fileOpen(path_.c_str(), platform::kOpenRead | platform::kShareDenyWrite), 0);
    EXPECT_EQ(platform::fileClose(writing), 0);
}

TEST(Win32CurrentDirectoryTest, IsGetCurrentDirectorysAnswer) {
    char expected[MAX_PATH + 1];
    // With a large enough buffer the system returns the length without the terminator; the layer's
    // function must return the same number.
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
        // Hidden only after the contents are written, because writeFile is given no attributes.
        SetFileAttributesA(file("hidden.dat").c_str(), FILE_ATTRIBUTE_HIDDEN);
        CreateDirectoryA(file("sub").c_str(), nullptr);
    }

    std::string file(const std::string& name) const { return root_ + "\\" + name; }

    // The names the search yields, with "\" after directories.
    static std::set<std::string> search(const std::string& pattern) {
        std::set<std::string> names;
        platform::FindData data{};
        const platform::FindHandle handle = platform::findFirst(pattern.c_str(), data);
        // A handle of 0 means that nothing was found, and there is no search to close.
        if (handle == 0) return names;
        // Caps the loop at 100 entries, so that a findNext that never reports the end gives a
        // wrong set instead of a test that hangs.
        int entries = 0;
        // findFirst has already filled data with the first entry, so the name is stored before
        // findNext overwrites it.
        do {
            names.insert(std::string(data.name) + (data.isDirectory ? "\\" : ""));
        } while (++entries < 100 && platform::findNext(handle, data));
        platform::findClose(handle);
        return names;
    }

    // root_ is built from dir_, so dir_ has to be declared first.
    xfrtest::TempDir dir_;
    std::string root_ = xfrtest::win32::backslashed(dir_.path());
};

TEST_F(Win32FindTest, HiddenFilesAreListedToo) {
    // To Windows "*.*" matches every name, even one without a dot such as "sub". The directory's
    // own entries "." and ".." come back too.
    EXPECT_EQ(search(root_ + "\\*.*"), (std::set<std::string>{".\\", "..\\", "a.txt", "hidden.dat", "sub\\"}));
}

TEST_F(Win32FindTest, TheSystemMatchesOtherPatternsToo) {
    EXPECT_EQ(search(root_ + "\\*.txt"), (std::set<std::string>{"a.txt"}));
    // Neither pattern fits ".", ".." or "sub", so a single file remains in both results.
    EXPECT_EQ(search(root_ + "\\a*"), (std::set<std::string>{"a.txt"}));
}

// ---- time, memory ---------------------------------------------------------------------

TEST(Win32TimeTest, TickCountIsGetTickCount) {
    // Read before the layer's clock, so that the difference cannot be negative. Unsigned
    // arithmetic also survives a wrap: from 0xFFFFFFFE to 3 is 5.
    const uint32_t before = GetTickCount();
    // The clock moves in steps of about 10 to 16 ms, and 20 leaves room for one step between the
    // two readings.
    EXPECT_LE(platform::tickCount() - before, 20u) << "the same clock";
}

TEST(Win32MemoryTest, BlocksAreGlobalMemory) {
    const platform::MemoryHandle handle = platform::memoryAlloc(100000);
    ASSERT_NE(handle, 0u);
    // The system may round a block up, so the size is only a lower bound. GlobalSize gives 0 for a
    // handle that is not global memory.
    EXPECT_GE(GlobalSize(reinterpret_cast<HGLOBAL>(handle)), 100000u);
    platform::memoryFree(handle);
}

// ---- sockets ---------------------------------------------------------------------------

platform::SocketAddress loopback(uint16_t port) { return platform::inetAddress(kLoopback, port); }

platform::SocketAddress loopback6(uint16_t port) {
    platform::SocketAddress address{};
    address.family = platform::kAddressFamilyInet6;
    address.port = port;
    address.address6[15] = 1;
    return address;
}

bool isLoopback6(const platform::SocketAddress& address) {
    return address.family == platform::kAddressFamilyInet6 &&
           std::memcmp(address.address6, loopback6(0).address6, sizeof address.address6) == 0;
}

std::string describe(const platform::SocketAddress& address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.family == platform::kAddressFamilyInet6) {
        InetNtopA(AF_INET6, address.address6, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(address.port);
    }
    const uint32_t networkOrder = htonl(address.address);
    InetNtopA(AF_INET, &networkOrder, text, sizeof text);
    return "family " + std::to_string(address.family) + " " + text + ":" + std::to_string(address.port);
}

// A socket of the layer, closed at the end of the test.
class OwnedSocket {
public:
    explicit OwnedSocket(uint16_t family = platform::kAddressFamilyInet) : socket_(platform::socketCreate(family)) {}
    // One the layer made otherwise (an accepted connection).
    struct Adopting {};
    OwnedSocket(Adopting, int32_t socket) : socket_(socket) {}
    ~OwnedSocket() {
        if (socket_ > 0) closesocket(socket_);
    }
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
    platform::SocketHandle get() const { return socket_ > 0 ? static_cast<platform::SocketHandle>(socket_) : 0; }

private:
    int32_t socket_;
};

// A port on the loopback of the family that nobody listens on: bound once, then closed.
uint16_t closedPort(uint16_t family = platform::kAddressFamilyInet) {
    const bool inet6 = family == platform::kAddressFamilyInet6;
    const SOCKET probe = socket(inet6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    sockaddr_in6 address6{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address6.sin6_family = AF_INET6;
    address6.sin6_addr.s6_addr[15] = 1;
    sockaddr* bound = inet6 ? reinterpret_cast<sockaddr*>(&address6) : reinterpret_cast<sockaddr*>(&address);
    int length = inet6 ? sizeof address6 : sizeof address;
    bind(probe, bound, length);
    getsockname(probe, bound, &length);
    closesocket(probe);
    return ntohs(inet6 ? address6.sin6_port : address.sin_port);
}

// Waits for a state that arrives a little later, such as a connection reaching the listener. It
// returns at the first yes and gives up after 200 rounds with 10 ms of sleep each, at least 2
// seconds.
bool becomes(platform::SocketHandle socket, int mode) {
    for (int round = 0; round < 200; ++round) {
        if (platform::socketPoll(socket, mode)) return true;
        platform::sleepMs(10);
    }
    return false;
}

// `size` bytes from a blocking socket, each receive after the socket shows
// readable (bounded: a silent peer ends it short).
std::string receiveAll(platform::SocketHandle socket, size_t size) {
    std::string out;
    char buffer[16384];
    while (out.size() < size && becomes(socket, kPollReadable)) {
        const int32_t got = platform::socketRecv(socket, buffer, sizeof buffer);
        if (got <= 0) break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

class Win32SocketTest : public testing::Test {
protected:
    // A failed assertion in SetUp keeps the test body from running, so no test goes on without
    // Windows Sockets.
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
    // No socket is created after this close, so the test itself does not cause the number to be
    // given out again before the calls below use it.
    ASSERT_EQ(platform::socketClose(closed), 0);
    char byte = 0;
    EXPECT_EQ(platform::socketSend(closed, &byte, 1), NetError::kNotSocket);
    EXPECT_EQ(platform::socketRecv(closed, &byte, 1), NetError::kNotSocket);
    EXPECT_EQ(platform::socketClose(closed), NetError::kNotSocket);
    EXPECT_EQ(platform::socketPeekNothing(closed), NetError::kNotSocket);
}

TEST_F(Win32SocketTest, ARefusedConnectIsWsaeConnRefused) {
    for (const uint16_t family : {platform::kAddressFamilyInet, platform::kAddressFamilyInet6}) {
        SCOPED_TRACE("family " + std::to_string(family));
        OwnedSocket client(family);
        ASSERT_NE(client.get(), 0u);
        const uint16_t port = closedPort(family);
        const platform::SocketAddress target =
            family == platform::kAddressFamilyInet6 ? loopback6(port) : loopback(port);
        EXPECT_EQ(platform::socketConnect(client.get(), target), NetError::kConnectionRefused);
        EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED) << "the number is the system's own";
    }
}

// ---- IPv6 ------------------------------------------------------------------------------

// A listener, a client and the accepted socket on ::1 through the layer's
// calls, each reporting the right family, address and port, with bytes
// both ways.
TEST_F(Win32SocketTest, AnIpv6ConnectionOnTheLoopbackReportsItsAddresses) {
    OwnedSocket listener(platform::kAddressFamilyInet6);
    ASSERT_NE(listener.get(), 0u) << "no AF_INET6 socket";
    ASSERT_EQ(platform::socketBind(listener.get(), loopback6(0)), 0);
    ASSERT_EQ(platform::socketListen(listener.get(), 1), 0);
    platform::SocketAddress local{};
    ASSERT_EQ(platform::socketLocalAddress(listener.get(), local), 0);
    EXPECT_TRUE(isLoopback6(local)) << describe(local);
    ASSERT_NE(local.port, 0) << "bound to port 0, the system chose none";

    OwnedSocket client(platform::kAddressFamilyInet6);
    ASSERT_EQ(platform::socketConnect(client.get(), loopback6(local.port)), 0);
    ASSERT_TRUE(becomes(listener.get(), kPollReadable));
    platform::SocketAddress peer{};
    const int32_t accepted = platform::socketAccept(listener.get(), peer);
    ASSERT_GT(accepted, 0);
    const OwnedSocket server(OwnedSocket::Adopting{}, accepted);

    platform::SocketAddress clientLocal{};
    ASSERT_EQ(platform::socketLocalAddress(client.get(), clientLocal), 0);
    EXPECT_TRUE(isLoopback6(clientLocal)) << describe(clientLocal);
    EXPECT_TRUE(isLoopback6(peer)) << describe(peer);
    EXPECT_EQ(peer.port, clientLocal.port) << "the peer is the client's end";
    platform::SocketAddress serverLocal{};
    ASSERT_EQ(platform::socketLocalAddress(server.get(), serverLocal), 0);
    EXPECT_TRUE(isLoopback6(serverLocal)) << describe(serverLocal);
    EXPECT_EQ(serverLocal.port, local.port);

    const std::string request = "EPRT |2|::1|5282|\r\n", reply(70000, 'r');
    ASSERT_EQ(platform::socketSend(client.get(), request.data(), static_cast<int32_t>(request.size())),
              static_cast<int32_t>(request.size()));
    EXPECT_EQ(receiveAll(server.get(), request.size()), request);
    ASSERT_EQ(platform::socketSend(server.get(), reply.data(), static_cast<int32_t>(reply.size())),
              static_cast<int32_t>(reply.size()));
    EXPECT_TRUE(receiveAll(client.get(), reply.size()) == reply);
}

// The test sockets' connect to ::1 (the fixtures' own Windows Sockets code)
// reaches a listener of the layer, and both name the other end alike.
TEST_F(Win32SocketTest, TheFixturesSocketsReachAnIpv6ListenerOfTheLayer) {
    OwnedSocket listener(platform::kAddressFamilyInet6);
    ASSERT_EQ(platform::socketBind(listener.get(), loopback6(0)), 0);
    ASSERT_EQ(platform::socketListen(listener.get(), 1), 0);
    platform::SocketAddress local{};
    ASSERT_EQ(platform::socketLocalAddress(listener.get(), local), 0);
    std::string error;
    const xfr::test::Fd client = xfr::test::connectTo("::1", local.port, xfr::test::deadlineIn(5000), -1, error);
    ASSERT_TRUE(client) << error;
    ASSERT_TRUE(becomes(listener.get(), kPollReadable));
    platform::SocketAddress peer{};
    const int32_t accepted = platform::socketAccept(listener.get(), peer);
    ASSERT_GT(accepted, 0);
    const OwnedSocket server(OwnedSocket::Adopting{}, accepted);
    EXPECT_EQ(xfr::test::peerAddress(client.get()), describe(local));
    EXPECT_EQ(describe(peer), "[::1]:" + std::to_string(xfr::test::localPort(client.get())));
}

// A socket takes addresses of its own family only; an IPv6 one is IPv6
// alone (no IPv4-mapped connections), as the library's dual-family connect
// expects: each family's addresses are tried with a socket of their own.
TEST_F(Win32SocketTest, ASocketOfOneFamilyTakesNoAddressOfTheOther) {
    OwnedSocket inet6(platform::kAddressFamilyInet6);
    EXPECT_EQ(platform::socketBind(inet6.get(), platform::inetAddress(kLoopback, 0)), NetError::kFamilyNotSupported);
    OwnedSocket inet(platform::kAddressFamilyInet);
    EXPECT_EQ(platform::socketBind(inet.get(), loopback6(0)), NetError::kFamilyNotSupported);

    OwnedSocket listener(platform::kAddressFamilyInet);
    ASSERT_EQ(platform::socketBind(listener.get(), platform::inetAddress(kLoopback, 0)), 0);
    ASSERT_EQ(platform::socketListen(listener.get(), 1), 0);
    platform::SocketAddress local{};
    ASSERT_EQ(platform::socketLocalAddress(listener.get(), local), 0);
    OwnedSocket client(platform::kAddressFamilyInet6);
    EXPECT_EQ(platform::socketConnect(client.get(), loopback(local.port)), NetError::kFamilyNotSupported)
        << "no IPv4-mapped connect";

    EXPECT_EQ(platform::socketCreate(99), NetError::kFamilyNotSupported);
}

// select reports a failed connect among the exceptions; the writable poll
// answers yes too, so that the wait for the connection ends as on POSIX.
TEST_F(Win32SocketTest, AFailedNonBlockingConnectShowsAnException) {
    OwnedSocket client;
    ASSERT_EQ(platform::socketSetNonBlocking(client.get(), true), 0);
    const int32_t result = platform::socketConnect(client.get(), loopback(closedPort()));
    // The refusal may already be known when the call returns, or may arrive later; both are
    // accepted.
    EXPECT_TRUE(result == NetError::kWouldBlock || result == NetError::kConnectionRefused) << "result " << result;
    // Has to come before the two checks below: until the failure has arrived, there is neither a
    // writable answer nor an error to fetch.
    EXPECT_TRUE(becomes(client.get(), kPollException));
    EXPECT_TRUE(platform::socketPoll(client.get(), kPollWritable));
    EXPECT_LT(platform::socketConnectError(client.get()), 0);
}

// ---- names ------------------------------------------------------------------------------

// Wine's ntdll names its version; Windows' has no such export.
bool underWine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Windows' getaddrinfo answers WSANOTINITIALISED before WSAStartup. Wine's
// does not look (its gethostbyname and socket do): the name is resolved.
TEST(Win32ResolverTest, ReportsThatTheSocketLayerIsNotStarted) {
    uint32_t addresses[4] = {};
    const int32_t result = platform::resolveIPv4("localhost", addresses, 4);
    if (underWine()) {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(addresses[0], kLoopback);
    } else {
        EXPECT_EQ(result, NetError::kNotInitialised);
    }
}

std::vector<platform::SocketAddress> resolved(const char* name, uint16_t family, int32_t& result) {
    std::vector<platform::SocketAddress> addresses(8);
    result = platform::resolveHost(name, family, addresses.data(), static_cast<int32_t>(addresses.size()));
    addresses.resize(result > 0 && result <= 8 ? static_cast<size_t>(result) : 0);
    return addresses;
}

// Address literals of either family, each alone or asked for by its family;
// a literal of the other family has no address of the family asked for
// (Wine passed its host's code for that, -9, through as it was, which the
// resolver then took for a count of nine addresses).
TEST_F(Win32SocketTest, TheResolverAnswersLiteralsOfBothFamilies) {
    struct Case {
        const char* name;
        uint16_t family;
        int32_t result;
        const char* address;  // the one address, as describe() shows it
    };
    const platform::SocketAddress inet = platform::inetAddress(kLoopback, 0);
    const std::string inetText = describe(inet), inet6Text = describe(loopback6(0));
    const Case cases[] = {
        {"::1", 0, 1, inet6Text.c_str()},
        {"::1", platform::kAddressFamilyInet6, 1, inet6Text.c_str()},
        {"::1", platform::kAddressFamilyInet, NetError::kNoData, nullptr},
        {"127.0.0.1", 0, 1, inetText.c_str()},
        {"127.0.0.1", platform::kAddressFamilyInet, 1, inetText.c_str()},
        {"127.0.0.1", platform::kAddressFamilyInet6, NetError::kNoData, nullptr},
        {"::1", 99, NetError::kInvalidArgument, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " family " + std::to_string(c.family));
        int32_t result = 0;
        const std::vector<platform::SocketAddress> addresses = resolved(c.name, c.family, result);
        EXPECT_EQ(result, c.result);
        if (c.address != nullptr && addresses.size() == 1) {
            EXPECT_EQ(describe(addresses[0]), c.address);
        }
    }
}

// localhost: the loopback of each family the host table gives it, each once,
// and only those of the family asked for. Windows' resolver names ::1 and
// 127.0.0.1 itself; Wine asks its host's, whose table may give IPv4 alone
// (then the IPv6 question finds no such host).
TEST_F(Win32SocketTest, LocalhostIsTheLoopbackOfEachFamily) {
    int32_t result = 0;
    const std::vector<platform::SocketAddress> both = resolved("localhost", 0, result);
    ASSERT_GT(result, 0);
    bool hasInet = false, hasInet6 = false;
    for (const platform::SocketAddress& address : both) {
        SCOPED_TRACE(describe(address));
        EXPECT_EQ(address.port, 0);
        hasInet = hasInet || (address.family == platform::kAddressFamilyInet && address.address == kLoopback);
        hasInet6 = hasInet6 || isLoopback6(address);
        EXPECT_TRUE(isLoopback6(address) || address.address == kLoopback);
    }
    EXPECT_TRUE(hasInet) << "127.0.0.1 is always localhost";
    EXPECT_EQ(both.size(), (hasInet ? 1u : 0u) + (hasInet6 ? 1u : 0u)) << "each address once";
    if (!underWine()) {
        EXPECT_TRUE(hasInet6) << "Windows names ::1 localhost too";
    }

    const std::vector<platform::SocketAddress> inet = resolved("localhost", platform::kAddressFamilyInet, result);
    ASSERT_EQ(result, 1);
    EXPECT_EQ(inet[0].family, platform::kAddressFamilyInet);
    EXPECT_EQ(inet[0].address, kLoopback);

    const std::vector<platform::SocketAddress> inet6 = resolved("localhost", platform::kAddressFamilyInet6, result);
    if (hasInet6) {
        ASSERT_EQ(result, 1);
        EXPECT_TRUE(isLoopback6(inet6[0])) << describe(inet6[0]);
    } else {
        EXPECT_TRUE(result == NetError::kHostNotFound || result == NetError::kNoData) << "result " << result;
    }
}

TEST_F(Win32SocketTest, AHostNameThatDoesNotFitIsABadAddress) {
    // One byte has room for the terminator only. It starts as "#" to show that the call itself
    // writes the null when it fails.
    char tiny[1] = {'#'};
    EXPECT_EQ(platform::localHostName(tiny, 1), NetError::kBadAddress);
    EXPECT_EQ(tiny[0], '\0');
}

}  // namespace
