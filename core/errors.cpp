// The error table and xfrErrorText.
#include <cstring>
#include <iterator>

#include "core/channel.h"
#include "platform/network_errors.h"
#include "xfr32.h"

namespace xfr {
namespace {

constexpr uint32_t kErrorTextField = 60;
constexpr int32_t kTableEnd = 999;
constexpr uint32_t kShowBufferSize = 256;

struct ErrorEntry {
    int32_t code;
    char text[kErrorTextField];  // zero-filled behind the text; 60 characters need no zero
};

// Each list is expanded twice, here into table rows and below into bare codes, so the uniqueness
// check covers the same codes as the table.
#define XFR_ERROR_ENTRY_(code, name, text) {code, text},
#define XFR_NETWORK_ERROR_ENTRY_(code, constant, winsockName, text) {code, text},

#define XFR_ERROR_CODE_(code, name, text) code,
#define XFR_NETWORK_ERROR_CODE_(code, constant, winsockName, text) code,
constexpr int32_t kAllCodes[] = {XFR_ERROR_LIST(XFR_ERROR_CODE_) XFR_NETWORK_ERROR_LIST(XFR_NETWORK_ERROR_CODE_)};

// findEntry takes the first match: a second entry for a code would never be found.
constexpr bool codesAreUnique() {
    for (size_t i = 0; i < std::size(kAllCodes); ++i) {
        for (size_t j = i + 1; j < std::size(kAllCodes); ++j) {
            if (kAllCodes[i] == kAllCodes[j]) return false;
        }
    }
    return true;
}
static_assert(codesAreUnique(), "an error code is in the table twice");

// The public header spells these network codes out for C callers.
using platform::NetError;
static_assert(XFR_CONNECTION_RESET == NetError::kConnectionReset);
static_assert(XFR_CONNECT_TIMED_OUT == NetError::kTimedOut);
static_assert(XFR_CONNECTION_REFUSED == NetError::kConnectionRefused);
static_assert(XFR_HOST_NOT_FOUND == NetError::kHostNotFound);

// Shared by all channels; only xfrErrorText's replace mode changes a text.
ErrorEntry errorTable[] = {
    XFR_ERROR_LIST(XFR_ERROR_ENTRY_) XFR_NETWORK_ERROR_LIST(XFR_NETWORK_ERROR_ENTRY_){kTableEnd, ""}};

ErrorEntry* findEntry(int32_t code) {
    for (ErrorEntry& entry : errorTable) {
        // Tested before the match, so that asking for code 999 itself gives null and not the empty
        // end entry.
        if (entry.code == kTableEnd) {
            return nullptr;
        }
        if (entry.code == code) {
            return &entry;
        }
    }
    return nullptr;
}

// Appends up to the text's end or its field's end while room is left.
void compose(char* out, uint32_t capacity, uint32_t& written, const char* text, uint32_t limit) {
    // The limit is tested before text[i] is read, because a text of 60 characters fills its field
    // without a zero. One byte stays free for the caller's terminator: a capacity of 10 takes at
    // most 9 characters.
    for (uint32_t i = 0; i < limit && text[i] != '\0' && written + 1 < capacity; ++i) {
        out[written++] = text[i];
    }
}

}  // namespace
}  // namespace xfr

using namespace xfr;

extern "C" int32_t XFR_CALL xfrErrorText(int32_t channel, int32_t code, char* buffer,
                                         int32_t length) {
    // Also turns a replace request (-1) without a buffer into a display, so strlen below never
    // gets null.
    if (buffer == nullptr) {
        length = 0;
    }
    char showBuffer[kShowBufferSize];
    // Without a positive length the text is composed locally, cut at 255 characters. A negative
    // length other than -1 shows nothing and just returns the count.
    char* out = length > 0 ? buffer : showBuffer;
    const uint32_t capacity = length > 0 ? static_cast<uint32_t>(length) : kShowBufferSize;

    int32_t result = 0;
    ChannelRecord* record = lookupChannel(channel, &result);
    if (record == nullptr) {
        return result;
    }
    ErrorEntry* entry = findEntry(code);
    if (entry == nullptr) {
        return XFR_SOCKET_CLOSED;
    }
    if (length == -1) {
        const size_t n = std::strlen(buffer);
        // Exactly 60 characters are accepted and leave no zero in the field; 61 are refused before
        // the entry is touched.
        if (n == 0 || n > kErrorTextField) {
            return XFR_LIST_OVERFLOW;
        }
        // Clearing the whole field first keeps the tail of a longer old text from showing behind a
        // shorter new one.
        std::memset(entry->text, 0, kErrorTextField);
        std::memcpy(entry->text, buffer, n);
        return static_cast<int32_t>(n);
    }
    uint32_t written = 0;
    compose(out, capacity, written, entry->text, kErrorTextField);
    // For these two codes the channel's received text follows the table's text, so the result
    // depends on the channel as well as the code.
    const bool withReply = code == XFR_SERVER_ERROR || code == XFR_CONNECT_ERROR;
    // The space needs a byte besides the terminator: with capacity 10 it is added at 8 characters
    // written, but not at 9.
    if (withReply && written + 1 < capacity) {
        out[written++] = ' ';
        compose(out, capacity, written, record->recvText, kTextBufferSize);
    }
    // Always in bounds, since written stays below capacity; a length of 1 yields an empty text and
    // the result 0.
    out[written] = '\0';
    if (length == 0) {
        platform::messageBox("Info", out, 0x2030);
    }
    return static_cast<int32_t>(written);
}
