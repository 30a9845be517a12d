// Listings into the caller's buffer of any small size: xfrGetList over the
// fake peer (passive or active, AUTO_CALL on or off, every list type) and
// xfrGetLocalFList over a fake directory search. The buffer is exactly the
// size given (AddressSanitizer sees a write behind it) and its bytes start
// as a guard value, so every byte the function should not touch is checked.
//
// The reference, from the documented rules:
// - xfrGetList: NLST for types 1 and 3, MLSD for 4 and 5 with
//   XFR_SET_MACHINE_LIST_TYPES, LIST for the others (no FEAT is read); types
//   above 1 but a machine type 4 send the buffer's
//   text, up to its first NUL, CR or LF within the buffer, as the argument (over 255 characters:
//   -36, nothing sent); each receive of the data connection is one piece,
//   stored whole behind the text so far with a zero behind it while more
//   bytes than the piece are free, else dropped; the result is -32 when a
//   piece was dropped (whatever the final reply), else -18 for a refused
//   final reply, else the bytes stored. With AUTO_CALL off the call returns
//   0, the driver ends with 0 or the failure, and the buffer is the same.
// - xfrGetLocalFList: -36 for a size under 1; -29 when the search cannot
//   start; otherwise every name that is no directory, up to an empty name,
//   as the name and CR LF, until a name with its CR LF and the final zero no
//   longer fits; then a zero; the result is the count of names.
//
// Input: flags, the buffer size, the piece sizes (a count and that many
// bytes), then the listing's bytes, or the local names one per line (a
// leading \x01 makes a directory).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_peer.h"
#include "fuzz_support.h"
#include "xfr32.h"

namespace {

constexpr uint32_t kWait = 5000;
constexpr size_t kDataMax = 1000;
constexpr size_t kArgumentMax = 255;
constexpr char kGuard = 0x5A;
constexpr int kDriverCallsMax = 200000;

struct Flags {
    bool autoCall, passive, local, searchFails, argumentFits, machineTypes;
    int32_t listType;
    int finalReply;
};

std::string where(const Flags& flags, size_t size) {
    return std::string(flags.local ? "local list" : "list type " + std::to_string(flags.listType)) +
           " into " + std::to_string(size) + " bytes" + (flags.autoCall ? "" : ", AUTO_CALL off") +
           (flags.passive ? ", passive" : ", active");
}

// Checks the buffer against the expected bytes; `expected` holds the guard
// where nothing may be written.
void checkBuffer(const char* buffer, const std::string& expected, const std::string& what) {
    for (size_t i = 0; i < expected.size(); ++i) {
        FUZZ_CHECK(buffer[i] == expected[i], what + ": byte " + std::to_string(i) + " is " +
                                                 std::to_string(static_cast<uint8_t>(buffer[i])) + ", expected " +
                                                 std::to_string(static_cast<uint8_t>(expected[i])) + "; buffer '" +
                                                 xfrfuzz::printable(std::string(buffer, expected.size())) + "'");
    }
}

void serverList(const Flags& flags, size_t size, const std::vector<size_t>& pieces, const std::string& listing) {
    static const char* const kFinal[] = {"\x1F" "226 done\r\n", "\x1F" "250 done\r\n", "\x1F" "451 aborted\r\n"};
    xfrfuzz::FakePeer& peer = xfrfuzz::FakePeer::start();
    const char* dataReply = flags.passive ? "227 Entering Passive Mode (127,0,0,1,4,1)\r\n" : "200 PORT ok\r\n";
    peer.replies = {"220 ready\r\n", "331 password\r\n", "230 logged in\r\n", dataReply, std::string("150 listing\r\n") + kFinal[flags.finalReply], "221 bye\r\n"};
    peer.data = {listing};
    peer.dataPieces = pieces;
    FUZZ_CHECK(xfrfuzz::attachAndLogin(kWait) == 0, "login on the fake peer");
    xfrSetInteger(0, XFR_SET_PASSIVE, flags.passive ? 1 : 0);
    xfrSetInteger(0, XFR_SET_MACHINE_LIST_TYPES, flags.machineTypes ? 1 : 0);

    const std::unique_ptr<char[]> buffer(new char[size == 0 ? 1 : size]);
    std::memset(buffer.get(), kGuard, size);
    std::string expected(size, kGuard);
    const bool machine = flags.machineTypes && (flags.listType == 4 || flags.listType == 5);
    const bool takesArgument = flags.listType > 1 && !(machine && flags.listType == XFR_LIST_MACHINE);
    std::string argument;
    if (takesArgument) {
        // An argument that fits with its zero, or one that fills the buffer.
        const std::string text = flags.argumentFits ? std::string("/pub/dir").substr(0, size == 0 ? 0 : size - 1)
                                                    : std::string(size, 'd');
        std::memcpy(buffer.get(), text.data(), text.size());
        expected.replace(0, text.size(), text);
        if (text.size() < size) buffer[text.size()] = expected[text.size()] = '\0';
        argument = text.substr(0, kArgumentMax + 1);
    }
    const std::string what = where(flags, size);
    if (!flags.autoCall) xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);
    int32_t result = xfrGetList(0, flags.listType, size == 0 ? nullptr : buffer.get(), static_cast<int32_t>(size));

    if (argument.size() > kArgumentMax) {
        FUZZ_CHECK(result == XFR_BUFFER_SMALL && peer.commands.size() == 2, what + ": long argument " +
                                                                               std::to_string(result));
        checkBuffer(buffer.get(), expected, what);
        xfrRelease();
        return;
    }
    if (!flags.autoCall) {
        FUZZ_CHECK(result == 0, what + ": xfrGetList " + std::to_string(result));
        int calls = 0;
        do {
            FUZZ_CHECK(++calls < kDriverCallsMax, what + ": the driver does not end");
            result = xfrDriver(0);
        } while (result > 0);
    }

    const std::string verb = flags.listType == 1 || flags.listType == 3   ? "NLST"
                             : machine                                      ? "MLSD"
                                                                          : "LIST";
    const std::string command = takesArgument ? verb + " " + argument : verb;
    FUZZ_CHECK(peer.commands.size() >= 4 && peer.commands[3] == command,
               what + ": command '" + (peer.commands.size() >= 4 ? peer.commands[3] : "") + "', expected '" + command +
                   "'");

    // The pieces as the data connection hands them out.
    size_t stored = 0;
    bool dropped = false;
    size_t piece = 0;
    for (size_t at = 0; at < listing.size(); ++piece) {
        const size_t n = std::min(pieces.empty() ? listing.size() : pieces[piece % pieces.size()], listing.size() - at);
        if (size - stored > n) {
            expected.replace(stored, n, listing, at, n);
            stored += n;
            expected[stored] = '\0';
        } else {
            dropped = true;
        }
        at += n;
    }
    int32_t wanted = flags.finalReply == 2 ? XFR_SERVER_ERROR : static_cast<int32_t>(stored);
    if (dropped) wanted = XFR_LIST_OVERFLOW;
    if (!flags.autoCall) wanted = flags.finalReply == 2 ? XFR_SERVER_ERROR : 0;
    FUZZ_CHECK(result == wanted, what + ": result " + std::to_string(result) + ", expected " + std::to_string(wanted));
    checkBuffer(buffer.get(), expected, what);
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
    xfrClose(0);
    xfrRelease();
    FUZZ_CHECK(peer.openSockets() == 0, what + ": sockets left open");
}

void localList(const Flags& flags, size_t size, const std::string& text) {
    xfrfuzz::FakePeer& peer = xfrfuzz::FakePeer::start();
    peer.localSearchFails = flags.searchFails;
    for (const std::string& line : xfrfuzz::splitAt(text, '\n')) {
        xfr::platform::FindData entry{};
        const bool directory = !line.empty() && line[0] == '\x01';
        const std::string name = line.substr(directory ? 1 : 0, sizeof entry.name - 1);
        std::memcpy(entry.name, name.data(), name.size());
        entry.isDirectory = directory;
        peer.localNames.push_back(entry);
    }
    FUZZ_CHECK(xfrAttach(1, 0) == 1, "attach");

    const std::unique_ptr<char[]> buffer(new char[size == 0 ? 1 : size]);
    std::memset(buffer.get(), kGuard, size);
    std::string expected(size, kGuard);
    const std::string what = where(flags, size);
    const int32_t result = xfrGetLocalFList(0, size == 0 ? nullptr : buffer.get(), static_cast<int32_t>(size));

    int32_t wanted = 0;
    if (size < 1) {
        wanted = XFR_BUFFER_SMALL;
    } else if (flags.searchFails) {
        wanted = XFR_FILE_IO;
    } else {
        size_t used = 0;
        for (const xfr::platform::FindData& entry : peer.localNames) {
            const std::string name = entry.name;
            if (name.empty()) break;
            if (entry.isDirectory) continue;
            if (used + name.size() + 3 > size) break;
            expected.replace(used, name.size() + 2, name + "\r\n");
            used += name.size() + 2;
            ++wanted;
        }
        expected[used] = '\0';
    }
    FUZZ_CHECK(result == wanted, what + ": result " + std::to_string(result) + ", expected " + std::to_string(wanted));
    checkBuffer(buffer.get(), expected, what);
    FUZZ_CHECK(!peer.searchOpen(), what + ": the directory search stays open");
    xfrRelease();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    xfrfuzz::Input input(data, size);
    const uint8_t bits = input.byte();
    const uint8_t more = input.byte();
    Flags flags{};
    flags.autoCall = (bits & 1) == 0;
    flags.passive = (bits & 2) != 0;
    flags.local = (bits & 4) != 0;
    static const int32_t kListTypes[] = {0, 1, 2, 3, -1, 7, 4, 5};
    flags.listType = kListTypes[(bits >> 3) & 7];
    flags.finalReply = (bits >> 6) % 3;
    flags.searchFails = (bits >> 6) == 3;
    flags.argumentFits = (more & 0x80) == 0;
    flags.machineTypes = (more & 0x40) != 0;
    const size_t bufferSize = input.byte() + ((more & 1) != 0 ? 256 : 0);
    std::vector<size_t> pieces(input.byte() & 7);
    for (size_t& piece : pieces) piece = 1 + input.byte();
    const std::string rest = input.rest().substr(0, kDataMax);
    if (flags.local) {
        localList(flags, bufferSize, rest);
    } else {
        serverList(flags, bufferSize, pieces, rest);
    }
    return 0;
}
