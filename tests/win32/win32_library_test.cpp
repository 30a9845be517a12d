// The library's behaviour that only Windows shows: local directories with
// backslashes and drive letters, the message box mode of xfrErrorText,
// socket errors that are WSAGetLastError's own numbers, and TLS settings
// that answer "not built with TLS".
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "support/library_test_support.h"
#include "support/win32_test_support.h"
#include "xfr32.h"

using namespace xfrtest;
using xfr::platform::NetError;

namespace {

// The directory of a channel, or "<error N>" in its place, so that a failed comparison prints the
// code. The count passed leaves out the terminator: the library may write that many characters and
// a null after them.
std::string localDir(int32_t channel = 0) {
    char buffer[300];
    const int32_t length = xfrGetLocalDir(channel, buffer, sizeof buffer - 1);
    return length < 0 ? "<error " + std::to_string(length) + ">" : std::string(buffer);
}

bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A directory made for the test at a fixed place, removed afterwards with
// what the test put in it, unless it was there before.
class FixedDirectory {
public:
    // GetLastError is consulted only when CreateDirectoryA failed, while its value still belongs
    // to that call. A directory that was already there counts as ok but leaves made_ false, and
    // the destructor then keeps it.
    explicit FixedDirectory(std::string path) : path_(std::move(path)) {
        made_ = CreateDirectoryA(path_.c_str(), nullptr) != 0;
        ok_ = made_ || GetLastError() == ERROR_ALREADY_EXISTS;
    }
    // The contents go first, because RemoveDirectoryA removes only an empty directory. The
    // subdirectories must be empty too: nothing here looks inside them.
    ~FixedDirectory() {
        for (const std::string& name : files_) DeleteFileA((path_ + "\\" + name).c_str());
        for (const std::string& name : directories_) RemoveDirectoryA((path_ + "\\" + name).c_str());
        if (made_) RemoveDirectoryA(path_.c_str());
    }
    FixedDirectory(const FixedDirectory&) = delete;
    FixedDirectory& operator=(const FixedDirectory&) = delete;

    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }
    void file(const std::string& name, size_t bytes, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
        // The bare name is recorded before the file is written, so the destructor tries to delete
        // it even when the write fails halfway.
        files_.push_back(name);
        writeFile(path_ + "\\" + name, std::string(bytes, 'x'));
        SetFileAttributesA((path_ + "\\" + name).c_str(), attributes);
    }
    void directory(const std::string& name) {
        directories_.push_back(name);
        CreateDirectoryA((path_ + "\\" + name).c_str(), nullptr);
    }

private:
    std::string path_;
    bool made_ = false;
    bool ok_ = false;
    std::vector<std::string> files_;
    std::vector<std::string> directories_;
};

// The tests use channels 0 and 1 of library_. Members are destroyed in reverse order, so library_
// goes before settings_; keep them declared in this order.
class LocalDirectory : public testing::Test {
protected:
    SettingsGuard settings_;
    AttachedLibrary library_{2};
};

TEST_F(LocalDirectory, AFreshChannelStartsInTheCurrentDirectoryWithOneBackslash) {
    char current[MAX_PATH + 1];
    ASSERT_GT(GetCurrentDirectoryA(sizeof current, current), 0u);
    std::string expected = current;
    // "C:\work" becomes "C:\work\", while a drive root such as "C:\" stays as it is.
    if (expected.back() != '\\') expected += '\\';
    EXPECT_EQ(localDir(0), expected);
    EXPECT_EQ(localDir(1), expected);
}

// The root of a drive already ends with a backslash; no second one is added.
TEST(LocalDirectoryAtARoot, KeepsTheDrivesOwnBackslash) {
    char previous[MAX_PATH + 1];
    ASSERT_GT(GetCurrentDirectoryA(sizeof previous, previous), 0u);
    ASSERT_TRUE(SetCurrentDirectoryA("C:\\"));
    // The channel must be attached after the change of directory, since a fresh channel takes the
    // directory that is current then.
    const int32_t attached = xfrAttach(1, 0);
    const std::string dir = localDir();
    // The library is released and the old current directory restored before anything is asserted:
    // a failed ASSERT returns at once and would leave both changed for the tests that follow.
    xfrRelease();
    SetCurrentDirectoryA(previous);
    ASSERT_GT(attached, 0);
    EXPECT_EQ(dir, "C:\\");
}

TEST_F(LocalDirectory, ADriveDirectoryReadsBackWithOneBackslashAppended) {
    FixedDirectory data("C:\\DATA");
    ASSERT_TRUE(data.ok());
    // Kept to show at the end that the changes on channel 0 do not reach channel 1.
    const std::string otherChannel = localDir(1);
    struct Case {
        const char* set;
        const char* expected;
    };
    // The cases run one after another on the same channel, so each also shows that the new name
    // replaces the previous one. A backslash is added only where the name lacks one, and the empty
    // name stays empty.
    const Case cases[] = {
        {"C:\\DATA", "C:\\DATA\\"},
        {"C:\\DATA\\", "C:\\DATA\\"},
        {"c:\\data", "c:\\data\\"},  // the name as given: Windows names ignore case
        {"C:\\", "C:\\"},
        {"D", "D\\"},  // one character: no write test
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(xfrSetLocalDir(0, c.set), 0) << "set '" << c.set << "'";
        EXPECT_EQ(localDir(), c.expected) << "set '" << c.set << "'";
    }
    ASSERT_EQ(xfrSetLocalDir(0, "C:\\DATA"), 0);
    // Six bytes for a count of 5: five characters of "C:\DATA\" and the terminator. The result is
    // the number of characters copied, not the full length of 8.
    char five[6];
    EXPECT_EQ(xfrGetLocalDir(0, five, 5), 5);
    EXPECT_STREQ(five, "C:\\DA");
    EXPECT_EQ(localDir(1), otherChannel) << "the other channel keeps its own";
    EXPECT_FALSE(exists("C:\\DATA\\$$$$.TMP")) << "the write test left its file";
}

TEST_F(LocalDirectory, AMissingDirectoryIsRefusedUnlessTheTestIsSkipped) {
    // A refused name must leave the channel's directory as it was, and must not create the missing
    // one.
    const std::string before = localDir();
    EXPECT_EQ(xfrSetLocalDir(0, "C:\\NO-SUCH-DIR-XFR"), XFR_CANNOT_COMPLY);
    EXPECT_EQ(localDir(), before);
    EXPECT_FALSE(exists("C:\\NO-SUCH-DIR-XFR"));

    ASSERT_GE(xfrSetInteger(0, XFR_SET_SKIP_WRITE_TEST, 1), 0);
    // The same name is now taken without the directory being there, and still gets its backslash.
    EXPECT_EQ(xfrSetLocalDir(0, "C:\\NO-SUCH-DIR-XFR"), 0);
    EXPECT_EQ(localDir(), "C:\\NO-SUCH-DIR-XFR\\");
}

TEST_F(LocalDirectory, ListsThePlainFilesHiddenOnesIncluded) {
    TempDir temp;
    // Declared after temp and so destroyed before it: the files and "sub" are gone by the time
    // temp is destroyed.
    FixedDirectory dir(win32::backslashed(temp.path()) + "\\list");
    ASSERT_TRUE(dir.ok());
    dir.file("one.txt", 3);
    dir.file("TWO.BIN", 1000);
    dir.file("secret.dat", 5, FILE_ATTRIBUTE_HIDDEN);
    dir.directory("sub");
    ASSERT_EQ(xfrSetLocalDir(0, dir.path().c_str()), 0);

    char list[256];
    // The result counts the files, hidden one included; "sub" is not among them.
    ASSERT_EQ(xfrGetLocalFList(0, list, sizeof list), 3);
    std::vector<std::string> names;
    // Cuts one name off the front in each round. For "one.txt" the CR LF is found at 7, and 9
    // characters are erased. The loop ends when nothing is left, so a trailing name without CR LF
    // fails the test.
    for (std::string text = list; !text.empty();) {
        const size_t end = text.find("\r\n");
        ASSERT_NE(end, std::string::npos) << "every name ends with CR LF: '" << list << "'";
        names.push_back(text.substr(0, end));
        text.erase(0, end + 2);
    }
    // Sorting makes the order of the system's search irrelevant. Capitals compare lower than small
    // letters, which puts "TWO.BIN" first.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"TWO.BIN", "one.txt", "secret.dat"}));

    EXPECT_EQ(xfrGetLocalFSize(0, "TWO.BIN"), 1000);
    EXPECT_EQ(xfrGetLocalFSize(0, "two.bin"), 1000) << "Windows names ignore case";
    EXPECT_EQ(xfrGetLocalFSize(0, "one.txt"), 3);
    EXPECT_EQ(xfrGetLocalFSize(0, "missing.txt"), 0);
    EXPECT_EQ(xfrGetLocalFSize(0, "sub"), 0) << "a directory is no file";
}

// The size query opens with "deny write": a file that another program is
// writing cannot be opened so, and counts as 0.
TEST_F(LocalDirectory, AFileOpenForWritingElsewhereMeasuresZero) {
    TempDir temp;
    const std::string dir = win32::backslashed(temp.path());
    writeFile(dir + "\\busy.log", std::string(50, 'b'));
    ASSERT_EQ(xfrSetLocalDir(0, dir.c_str()), 0);
    // Measured before the writer opens the file, so that the 0 further down can come only from the
    // open handle.
    ASSERT_EQ(xfrGetLocalFSize(0, "busy.log"), 50);
    // The writer itself shares both reading and writing. What clashes is its write access with the
    // deny-write of the size query, not its own sharing mode.
    const HANDLE writer = CreateFileA((dir + "\\busy.log").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(xfrGetLocalFSize(0, "busy.log"), 0);
    CloseHandle(writer);
    EXPECT_EQ(xfrGetLocalFSize(0, "busy.log"), 50);
}

// ---- xfrErrorText's message box ---------------------------------------------------------

// Under Wine without a display MessageBoxA returns at once; on a desktop the
// box would wait for its OK button.
TEST(ErrorTextMessageBox, ShowModeComposesTheTextAndWritesNothingForTheCaller) {
    AttachedLibrary library(1);
    // Taken before the first box, so that the limit below covers every call in show mode.
    const DWORD before = GetTickCount();
    // 17 is the length of "Socket timed out." without a terminator, the same result as when the
    // text is copied to a buffer.
    EXPECT_EQ(xfrErrorText(0, XFR_TIMED_OUT, nullptr, 0), 17);
    // Seven marks and a null, to reveal any byte written despite the count of 0.
    char untouched[8] = "#######";
    EXPECT_EQ(xfrErrorText(0, XFR_CONNECTION_REFUSED, untouched, 0), 34)
        << "\"Connection refused by remote host.\"";
    EXPECT_STREQ(untouched, "#######");
    // A null buffer shows even in replace mode, and replaces nothing.
    EXPECT_EQ(xfrErrorText(0, XFR_TIMED_OUT, nullptr, -1), 17);
    // The unsigned difference stays right even if the tick count wraps to 0 in between.
    EXPECT_LT(GetTickCount() - before, 10000u) << "the box did not return";
    char text[64];
    EXPECT_EQ(xfrErrorText(0, XFR_TIMED_OUT, text, sizeof text), 17);
    EXPECT_STREQ(text, "Socket timed out.");
    EXPECT_EQ(xfrErrorText(0, -33, nullptr, 0), -1) << "nothing to show";
}

// ---- TLS: XFR32.DLL is built without it (README: Wine's Schannel resumes no session) ----------

TEST(TlsOnWindows, EveryTlsSettingAnswersNotBuiltButTurningTlsOff) {
    AttachedLibrary library(1);
    // Off is accepted because it asks for nothing that the build lacks; the other modes are
    // refused below.
    EXPECT_EQ(xfrSetInteger(0, XFR_SET_TLS_MODE, XFR_TLS_OFF), 0);
    for (int32_t code : {XFR_SET_TLS_DATA_PROTECTION, XFR_SET_TLS_VERIFY, XFR_SET_TLS_MIN_VERSION}) {
        EXPECT_EQ(xfrSetInteger(0, code, 1), XFR_TLS_NOT_BUILT) << code;
    }
    for (int32_t mode : {XFR_TLS_EXPLICIT, XFR_TLS_EXPLICIT_IF_OFFERED, XFR_TLS_IMPLICIT}) {
        EXPECT_EQ(xfrSetInteger(0, XFR_SET_TLS_MODE, mode), XFR_TLS_NOT_BUILT) << mode;
    }
    for (int32_t code : {XFR_SET_TLS_CA_FILE, XFR_SET_TLS_CA_DIR, XFR_SET_TLS_CLIENT_CERT, XFR_SET_TLS_CLIENT_KEY}) {
        EXPECT_EQ(xfrSetString(0, code, "C:\\certs\\ca.pem"), XFR_TLS_NOT_BUILT) << code;
    }
    for (int32_t code : {XFR_GET_TLS_PROTECTED, XFR_GET_TLS_VERSION}) {
        EXPECT_EQ(xfrGetInteger(0, code), XFR_TLS_NOT_BUILT) << code;
    }
    for (int32_t code : {XFR_GET_TLS_VERSION_TEXT, XFR_GET_TLS_CIPHER, XFR_GET_TLS_FAILURE}) {
        // Starts as "x" to show that the call empties the caller's buffer even though it returns
        // an error.
        char text[16] = "x";
        EXPECT_EQ(xfrGetString(0, code, text, sizeof text - 1), XFR_TLS_NOT_BUILT) << code;
        EXPECT_STREQ(text, "") << code;
    }
    char text[80];
    // The code has a text of its own, so an application can show the reason like that of other
    // errors.
    EXPECT_GT(xfrErrorText(0, XFR_TLS_NOT_BUILT, text, sizeof text), 0);
}

// ---- Windows Sockets errors through the library -------------------------------------------

uint16_t refusingPort() {
    // The function starts Windows Sockets for itself, so it does not depend on the library having
    // done so. The probe is closed before this session ends.
    win32::WinsockSession winsock;
    const SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    closesocket(probe);
    // The address holds the port in network byte order: 5000 is 0x1388 and reads as 0x8813 here
    // until it is swapped.
    return ntohs(address.sin_port);
}

class SocketErrors : public testing::Test {
protected:
    // SetUp runs after the members are constructed, so useShortWaits is called with the library
    // already attached and settings_ in place.
    void SetUp() override { useShortWaits(); }
    SettingsGuard settings_;
    AttachedLibrary library_{2};
};

TEST_F(SocketErrors, ARefusedConnectGivesConnectionRefusedWithItsText) {
    ASSERT_GE(xfrSetInteger(0, XFR_SET_SERVER_PORT, refusingPort()), 0);
    EXPECT_EQ(xfrConnect(0, "127.0.0.1", "user", "password"), XFR_CONNECTION_REFUSED);
    // A failed connect must not leave the channel looking connected.
    EXPECT_EQ(xfrIsConnected(0), 0);
    char text[64];
    ASSERT_GT(xfrErrorText(0, XFR_CONNECTION_REFUSED, text, sizeof text), 0);
    EXPECT_STREQ(text, "Connection refused by remote host.");
}

TEST_F(SocketErrors, AnUnknownHostGivesTheResolversNumber) {
    // Names under .invalid are reserved and never exist. A resolver that reaches no name server
    // may report a temporary failure instead, so both answers pass.
    const int32_t result = xfrConnect(0, "no-such-host.invalid", "user", "password");
    EXPECT_TRUE(result == XFR_HOST_NOT_FOUND || result == NetError::kTryAgain) << "result " << result;
}

TEST_F(SocketErrors, ChannelsOnTwoThreadsFailOnTheirOwn) {
    const uint16_t port = refusingPort();
    ASSERT_GE(xfrSetInteger(0, XFR_SET_SERVER_PORT, port), 0);
    ASSERT_GE(xfrSetInteger(1, XFR_SET_SERVER_PORT, port), 0);
    // Each thread writes its own element, and both are joined before the results are read, so no
    // lock is needed.
    int32_t results[2] = {0, 0};
    std::thread first([&] { results[0] = xfrConnect(0, "127.0.0.1", "a", "b"); });
    // This channel connects by name, so a name lookup runs on one thread while the other connects
    // by address.
    std::thread second([&] { results[1] = xfrConnect(1, "localhost", "c", "d"); });
    first.join();
    second.join();
    EXPECT_EQ(results[0], XFR_CONNECTION_REFUSED);
    EXPECT_EQ(results[1], XFR_CONNECTION_REFUSED);
}

}  // namespace
