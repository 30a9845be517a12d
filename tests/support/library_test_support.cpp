/*
 * Gives tests scoped changes to shared state, and helpers to read, write and check files. The
 * constructors attach the library, make a directory or copy the settings, and the destructors undo
 * that. useShortWaits overwrites the global settings and restores nothing itself, so a
 * SettingsGuard has to be made before it is called. The log helpers work on the text from
 * readFile, which is empty for a file that cannot be opened.
 */
#include "support/library_test_support.h"

#include "net/sockets.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/platform.h"

namespace xfrtest {

// A result of 0 or less is recorded as a failure but does not end the test, and the destructor
// calls xfrRelease all the same.
AttachedLibrary::AttachedLibrary(int32_t channels) {
    const int32_t result = xfrAttach(channels, 0);
    EXPECT_GT(result, 0) << "xfrAttach(" << channels << ")";
}

AttachedLibrary::~AttachedLibrary() { xfrRelease(); }

xfr::ChannelRecord& AttachedLibrary::record(int32_t channel) const {
    int32_t result = 0;
    xfr::ChannelRecord* record = xfr::lookupChannel(channel, &result);
    // A reference cannot stand for a missing channel, so the process ends here once the failure is
    // recorded.
    if (record == nullptr) {
        ADD_FAILURE() << "channel " << channel << " not attached: " << result;
        std::abort();
    }
    return *record;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "xfr-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a writable buffer that ends in a
    // null character.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        std::abort();
    }
    path_ = buffer.data();
}

TempDir::~TempDir() {
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name) const { return path_ + xfr::platform::kDirSeparator + name; }

// The constructor of SettingsGuard fills this by position, so the fields must stay in the order of
// its list. A new setting needs a field here, a value at the same place there and a set call in
// the destructor.
struct SettingsGuard::Saved {
    uint32_t connectWait, responseDelay, responseWait, dataBlockDelay, dataWait, sleepTime,
        uploadEofDelay, blockSize, transferWait, hostAddressIndex, lineWait, closeLogOnClose,
        waitBeforeSend, skipWriteTest, greetingDelay, localAddress, fieldTrace, classicTiming;
    uint8_t nameSeparator;
    int32_t errorReplyLevel;
    uint16_t localPort;
    xfr::platform::SocketAddress localControl;
};

SettingsGuard::SettingsGuard() : saved_(new Saved) {
    auto& s = xfr::settings;
    *saved_ = Saved{s.connectWait.get(),    s.responseDelay.get(),  s.responseWait.get(),
                    s.dataBlockDelay.get(), s.dataWait.get(),       s.sleepTime.get(),
                    s.uploadEofDelay.get(), s.blockSize.get(),      s.transferWait.get(),
                    s.hostAddressIndex.get(), s.lineWait.get(),     s.closeLogOnClose.get(),
                    s.waitBeforeSend.get(), s.skipWriteTest.get(),  s.greetingDelay.get(),
                    s.localAddress.get(),   s.fieldTrace.get(),     s.classicTiming.get(),
                    s.nameSeparator.get(),
                    s.errorReplyLevel.get(), s.localPort.get(),
                    xfr::localControlAddress()};
}

SettingsGuard::~SettingsGuard() {
    auto& s = xfr::settings;
    const Saved& v = *saved_;
    xfr::setLocalControlAddress(v.localControl);
    s.connectWait.set(v.connectWait);
    s.responseDelay.set(v.responseDelay);
    s.responseWait.set(v.responseWait);
    s.dataBlockDelay.set(v.dataBlockDelay);
    s.dataWait.set(v.dataWait);
    s.sleepTime.set(v.sleepTime);
    s.uploadEofDelay.set(v.uploadEofDelay);
    s.blockSize.set(v.blockSize);
    s.transferWait.set(v.transferWait);
    s.hostAddressIndex.set(v.hostAddressIndex);
    s.lineWait.set(v.lineWait);
    s.closeLogOnClose.set(v.closeLogOnClose);
    s.waitBeforeSend.set(v.waitBeforeSend);
    s.skipWriteTest.set(v.skipWriteTest);
    s.greetingDelay.set(v.greetingDelay);
    s.localAddress.set(v.localAddress);
    s.fieldTrace.set(v.fieldTrace);
    s.classicTiming.set(v.classicTiming);
    s.nameSeparator.set(v.nameSeparator);
    s.errorReplyLevel.set(v.errorReplyLevel);
    s.localPort.set(v.localPort);
    delete saved_;
}

void useShortWaits(uint32_t responseWaitMs) {
    auto& s = xfr::settings;
    s.connectWait.set(2000);
    s.responseWait.set(responseWaitMs);
    s.dataWait.set(2000);
    s.transferWait.set(2000);
    s.lineWait.set(300);
    s.greetingDelay.set(0);
    s.sleepTime.set(2);
    s.uploadEofDelay.set(0);
    s.classicTiming.set(0);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string logTail(const std::string& path, size_t keep) {
    const std::string text = readFile(path);
    return text.size() > keep ? text.substr(text.size() - keep) : text;
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Text after the last line end becomes a line of its own, while a line end at the very end adds no
// empty line: "a\r\n\r\nb" gives "a", "" and "b".
std::vector<std::string> readLogLines(const std::string& path) {
    const std::string text = readFile(path);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

bool hasStamp(const std::string& line) {
    if (line.size() < 13) return false;
    // A 'd' stands for one digit and the other characters must match exactly. Ranges are not
    // checked, so "99:99:99.999 " passes too.
    const char* shape = "dd:dd:dd.ddd ";
    for (size_t i = 0; i < 13; ++i) {
        const char c = line[i];
        if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return false;
    }
    return true;
}

std::string unstamped(const std::string& line) {
    EXPECT_TRUE(hasStamp(line)) << "no time stamp: '" << line << "'";
    // The failed check above does not end the test, and substr(13) would throw on a shorter line,
    // so such a line is returned whole.
    return line.size() >= 13 ? line.substr(13) : line;
}

std::string randomBytes(size_t size, uint32_t seed) {
    // The standard fixes the sequence of std::mt19937, so a seed gives the same bytes on every
    // platform.
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

}  // namespace xfrtest
