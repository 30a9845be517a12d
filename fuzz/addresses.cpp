// The address texts and the EPSV reply, each against a reference:
// - an IPv6 text parses exactly when the system's inet_pton takes it, to the
//   same 16 bytes; its formatted text is at most 45 characters, lower case,
//   has at most one "::" and parses back to the same bytes;
// - the port of an EPSV reply, against a model written from RFC 2428: the
//   first '(' then three equal delimiters (printable, not a digit), 1 to 5
//   digits of a port 1..65535, the delimiter again and ')'; 0 otherwise.
//
// Input: a mode byte (even: IPv6 text, odd: EPSV reply), then the text.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "ftp/data_connection.h"
#include "fuzz_support.h"
#include "net/sockets.h"

namespace {

uint16_t referenceEpsvPort(const std::string& text) {
    const size_t open = text.find('(');
    if (open == std::string::npos) return 0;
    const std::string rest = text.substr(open + 1);
    if (rest.size() < 3) return 0;
    const char d = rest[0];
    if (d < 33 || d > 126 || (d >= '0' && d <= '9') || rest[1] != d || rest[2] != d) return 0;
    size_t i = 3;
    std::string digits;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') digits += rest[i++];
    if (digits.empty() || digits.size() > 5) return 0;
    if (i + 1 >= rest.size() || rest[i] != d || rest[i + 1] != ')') return 0;
    const long port = std::stol(digits);
    return port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

void checkIpv6(const std::string& text) {
    uint8_t ours[16] = {};
    const bool parsed = xfr::parseIPv6Text(text.data(), text.size(), ours);
    in6_addr system{};
    const std::string terminated = text.substr(0, text.find('\0'));
    const bool systemParsed = terminated.size() == text.size() && inet_pton(AF_INET6, terminated.c_str(), &system) == 1;
    FUZZ_CHECK(parsed == systemParsed, "'" + xfrfuzz::printable(text) + "': parsed " + std::to_string(parsed) +
                                           ", the system's " + std::to_string(systemParsed));
    if (!parsed) return;
    FUZZ_CHECK(std::memcmp(ours, &system, 16) == 0, "'" + xfrfuzz::printable(text) + "': other bytes");
    char formatted[xfr::kAddressTextSize];
    const int32_t length = xfr::formatIPv6Text(ours, formatted, sizeof formatted);
    const std::string out(formatted, length > 0 ? static_cast<size_t>(length) : 0);
    FUZZ_CHECK(length > 0 && length <= 45, "'" + xfrfuzz::printable(text) + "': formatted length " + std::to_string(length));
    FUZZ_CHECK(out.find("::") == out.rfind("::"), "two '::' in " + out);
    for (char c : out) FUZZ_CHECK(!(c >= 'A' && c <= 'F'), "upper case in " + out);
    uint8_t again[16] = {};
    FUZZ_CHECK(xfr::parseIPv6Text(out.data(), out.size(), again) && std::memcmp(again, ours, 16) == 0,
               "'" + out + "' does not parse back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    xfrfuzz::Input input(data, size);
    const uint8_t mode = input.byte();
    const std::string text = input.rest();
    if ((mode & 1) == 0) {
        checkIpv6(text);
        return 0;
    }
    const std::string reply = text.substr(0, text.find('\0'));
    const uint16_t expected = referenceEpsvPort(reply);
    const uint16_t port = xfr::extendedPassivePort(reply.c_str());
    FUZZ_CHECK(port == expected, "'" + xfrfuzz::printable(reply) + "': port " + std::to_string(port) +
                                     ", expected " + std::to_string(expected));
    return 0;
}
