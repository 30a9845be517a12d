// Dotted IPv4 address texts: recognising, parsing and formatting them.
#include <cstddef>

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
