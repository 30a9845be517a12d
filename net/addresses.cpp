// Address texts: dotted IPv4 and IPv6, recognising, parsing and formatting them.
#include <cstddef>
#include <cstring>

#include "net/sockets.h"

namespace xfr {

namespace {

constexpr int kAddressFields = 4;
constexpr uint32_t kFieldLimit = 256;
constexpr int32_t kDottedTextSize = 17;  // room the formatter insists on

struct AddressFields {
    uint32_t value[kAddressFields];
    bool dotted;
};

// Reads four fields: each the digits up to the next '.' or the end (an empty
// field is 0); another character or a value of 256 or more spoils it. What
// follows the fourth field's '.' is never looked at.
AddressFields readFields(const char* text) {
    AddressFields fields{{0, 0, 0, 0}, false};
    if (text == nullptr) return fields;
    size_t position = 0;
    for (int field = 0; field < kAddressFields; ++field) {
        if (text[position] == '\0') return fields;  // ended before this field
        uint32_t value = 0;
        bool valid = true;
        for (; text[position] != '\0' && text[position] != '.'; ++position) {
            const char c = text[position];
            if (c < '0' || c > '9') {
                valid = false;
                continue;
            }
            value = value * 10 + static_cast<uint32_t>(c - '0');
            if (value >= kFieldLimit) {
                valid = false;
                value = kFieldLimit;  // stays out of range without overflowing
            }
        }
        if (!valid) return fields;
        fields.value[field] = value;
        if (text[position] == '.') ++position;
    }
    fields.dotted = true;
    return fields;
}

}  // namespace

int32_t isDottedAddress(const char* text) { return readFields(text).dotted ? 1 : 0; }

// A text that is not a dotted address parses as 0.0.0.0.
uint32_t parseDottedAddress(const char* text) {
    const AddressFields fields = readFields(text);
    if (!fields.dotted) return 0;
    return (fields.value[0] << 24) | (fields.value[1] << 16) | (fields.value[2] << 8) |
           fields.value[3];
}

int32_t formatDottedAddress(uint32_t address, char* buffer, int32_t length) {
    if (buffer == nullptr || length < kDottedTextSize) return 0;
    return platform::formatText(buffer, static_cast<size_t>(length), "%1d.%1d.%1d.%1d",
                                static_cast<int>((address >> 24) & 0xFF),
                                static_cast<int>((address >> 16) & 0xFF),
                                static_cast<int>((address >> 8) & 0xFF),
                                static_cast<int>(address & 0xFF));
}

}  // namespace xfr

// ---- IPv6 texts, and addresses of either family ------------------------------------

namespace xfr {

namespace {

constexpr int kGroups = 8;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four decimal fields of 0 to 255 with no empty field, no leading zero and
// nothing behind: the IPv4 tail of an IPv6 text.
bool readIPv4Tail(const char* text, size_t length, uint8_t out[4]) {
    size_t position = 0;
    for (int field = 0; field < 4; ++field) {
        if (field > 0) {
            if (position >= length || text[position] != '.') return false;
            ++position;
        }
        uint32_t value = 0;
        size_t digits = 0;
        const size_t first = position;
        for (; position < length && text[position] >= '0' && text[position] <= '9'; ++position) {
            value = value * 10 + static_cast<uint32_t>(text[position] - '0');
            if (++digits > 3 || value > 255) return false;
        }
        // No leading zero: "01" could be read as octal.
        if (digits == 0 || (digits > 1 && text[first] == '0')) return false;
        out[field] = static_cast<uint8_t>(value);
    }
    return position == length;
}

}  // namespace

bool parseIPv6Text(const char* text, size_t length, uint8_t out[16]) {
    if (text == nullptr || length < 2 || length > 45) return false;
    uint16_t groups[kGroups] = {};
    int count = 0;
    int gap = -1;  // the group index where "::" stands
    size_t position = 0;
    if (text[0] == ':') {
        if (text[1] != ':') return false;
        gap = 0;
        position = 2;
    }
    while (position < length) {
        // A group, or an IPv4 tail in place of the last two.
        size_t end = position;
        while (end < length && text[end] != ':' && text[end] != '.') ++end;
        if (end < length && text[end] == '.') {
            uint8_t tail[4];
            if (count > kGroups - 2 || !readIPv4Tail(text + position, length - position, tail)) return false;
            groups[count++] = static_cast<uint16_t>(tail[0] << 8 | tail[1]);
            groups[count++] = static_cast<uint16_t>(tail[2] << 8 | tail[3]);
            position = length;
            break;
        }
        const size_t digits = end - position;
        if (digits == 0 || digits > 4 || count == kGroups) return false;
        uint32_t value = 0;
        for (size_t i = position; i < end; ++i) {
            const int digit = hexValue(text[i]);
            if (digit < 0) return false;
            value = value * 16 + static_cast<uint32_t>(digit);
        }
        groups[count++] = static_cast<uint16_t>(value);
        position = end;
        if (position == length) break;
        ++position;  // the ':'
        if (position < length && text[position] == ':') {
            if (gap >= 0) return false;  // a second "::"
            gap = count;
            ++position;
        } else if (position == length) {
            return false;  // a lone ':' at the end
        }
    }
    if (gap < 0 ? count != kGroups : count > kGroups - 1) return false;
    uint16_t full[kGroups] = {};
    if (gap < 0) {
        for (int i = 0; i < kGroups; ++i) full[i] = groups[i];
    } else {
        for (int i = 0; i < gap; ++i) full[i] = groups[i];
        const int behind = count - gap;
        for (int i = 0; i < behind; ++i) full[kGroups - behind + i] = groups[gap + i];
    }
    for (int i = 0; i < kGroups; ++i) {
        out[2 * i] = static_cast<uint8_t>(full[i] >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(full[i] & 0xFF);
    }
    return true;
}

// The text form of RFC 5952: lower-case hexadecimal, no leading zeros, the
// longest run of two or more zero groups (the first of equal runs) as "::",
// and an IPv4-mapped address with its IPv4 tail dotted.
int32_t formatIPv6Text(const uint8_t address[16], char* buffer, int32_t length) {
    if (buffer == nullptr || length < kAddressTextSize) return 0;
    uint16_t groups[kGroups];
    for (int i = 0; i < kGroups; ++i) groups[i] = static_cast<uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);
    bool mapped = groups[5] == 0xFFFF;
    for (int i = 0; i < 5; ++i) mapped = mapped && groups[i] == 0;
    if (mapped) {
        return platform::formatText(buffer, static_cast<size_t>(length), "::ffff:%d.%d.%d.%d", address[12],
                                    address[13], address[14], address[15]);
    }
    int bestStart = -1;
    int bestLength = 1;
    for (int i = 0; i < kGroups;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < kGroups && groups[j] == 0) ++j;
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    int32_t used = 0;
    for (int i = 0; i < kGroups; ++i) {
        if (i == bestStart) {
            used += platform::formatText(buffer + used, static_cast<size_t>(length - used), "::");
            i += bestLength - 1;
            continue;
        }
        const bool afterGap = bestStart >= 0 && i == bestStart + bestLength;
        used += platform::formatText(buffer + used, static_cast<size_t>(length - used), "%s%x",
                                     i == 0 || afterGap ? "" : ":", static_cast<unsigned>(groups[i]));
    }
    return used;
}

bool readAddressText(const char* text, platform::SocketAddress& out) {
    out = platform::SocketAddress{};
    if (text == nullptr) return false;
    size_t length = std::strlen(text);
    // An IPv6 address may stand in brackets, as in a URL.
    if (length >= 2 && text[0] == '[' && text[length - 1] == ']') {
        ++text;
        length -= 2;
    }
    if (parseIPv6Text(text, length, out.address6)) {
        out.family = platform::kAddressFamilyInet6;
        return true;
    }
    return false;
}

int32_t formatAddress(const platform::SocketAddress& address, char* buffer, int32_t length) {
    if (address.family == platform::kAddressFamilyInet6) return formatIPv6Text(address.address6, buffer, length);
    return formatDottedAddress(address.address, buffer, length);
}

bool sameHost(const platform::SocketAddress& a, const platform::SocketAddress& b) {
    if (a.family != b.family) return false;
    if (a.family == platform::kAddressFamilyInet6) return std::memcmp(a.address6, b.address6, sizeof a.address6) == 0;
    return a.address == b.address;
}

}  // namespace xfr
