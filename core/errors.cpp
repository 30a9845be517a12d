// The error table and xfrErrorText.
#include <cstring>

#include "core/channel.h"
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

#define XFR_ERROR_ENTRY_(code, name, text) {code, text},
// Network codes: minus the Windows Sockets error number.
#define XFR_NETWORK_ERROR_LIST(X)                                              \
    X(-10004, WSAEINTR, "Interrupted system call.")                            \
    X(-10009, WSAEBADF, "Bad file number.")                                    \
    X(-10013, WSAEACCES, "Access denied.")                                     \
    X(-10014, WSAEFAULT, "Bad address.")                                       \
    X(-10022, WSAEINVAL, "Invalid argument.")                                  \
    X(-10024, WSAEMFILE, "Too many open files.")                               \
    X(-10035, WSAEWOULDBLOCK, "Would block socket in non-blocking mode.")      \
    X(-10036, WSAEINPROGRESS, "Blocking call already in progress.")            \
    X(-10037, WSAEALREADY, "Operation already completed.")                     \
    X(-10038, WSAENOTSOCK, "Not a valid socket descriptor.")                   \
    X(-10039, WSAEDESTADDRREQ, "Destination address required.")                \
    X(-10040, WSAEMSGSIZE, "Message too big for buffer.")                      \
    X(-10041, WSAEPROTOTYPE, "Protocol mismatch.")                             \
    X(-10042, WSAENOPROTOOPT, "Protocol option invalid.")                      \
    X(-10043, WSAEPROTONOSUPPORT, "Protocol not supported.")                   \
    X(-10044, WSAESOCKTNOSUPPORT, "Socket type not supported.")                \
    X(-10045, WSAEOPNOTSUPP, "Socket operation not supported.")                \
    X(-10047, WSAEAFNOSUPPORT, "Socket address family not supported.")         \
    X(-10048, WSAEADDRINUSE, "Socket address already in use.")                 \
    X(-10049, WSAEADDRNOTAVAIL, "Socket address not available.")               \
    X(-10050, WSAENETDOWN, "Network error.")                                   \
    X(-10051, WSAENETUNREACH, "Cannot reach network.")                         \
    X(-10052, WSAENETRESET, "Connection dropped.")                             \
    X(-10053, WSAECONNABORTED, "Connection timed-out or aborted.")             \
    X(-10054, WSAECONNRESET, "Connection reset by remote host.")               \
    X(-10055, WSAENOBUFS, "Out of buffer space.")                              \
    X(-10056, WSAEISCONN, "Socket already connected.")                         \
    X(-10057, WSAENOTCONN, "Socket not connected.")                            \
    X(-10058, WSAESHUTDOWN, "Socket functionality shut down.")                 \
    X(-10060, WSAETIMEDOUT, "Timed-out attempting to connect.")                \
    X(-10061, WSAECONNREFUSED, "Connection refused by remote host.")           \
    X(-10064, WSAEHOSTDOWN, "Host is down")                                    \
    X(-10065, WSAEHOSTUNREACH, "No route to host")                             \
    X(-10091, WSASYSNOTREADY, "Network not yet ready.")                        \
    X(-10092, WSAVERNOTSUPPORTED, "WINSOCK doesn't support requested version.") \
    X(-10093, WSANOTINITIALISED, "Sockets not initialized. Call WSAStartup.")  \
    X(-11001, WSAHOST_NOT_FOUND, "Host does not exist.")                       \
    X(-11002, WSATRY_AGAIN, "Host not found. Try again.")                      \
    X(-11003, WSANO_RECOVERY, "Non-recoverable error has occurred.")           \
    X(-11004, WSANO_DATA, "No data is available.")

// Shared by all channels; only xfrErrorText's replace mode changes a text.
ErrorEntry errorTable[] = {
    XFR_ERROR_LIST(XFR_ERROR_ENTRY_) XFR_NETWORK_ERROR_LIST(XFR_ERROR_ENTRY_){kTableEnd, ""}};

ErrorEntry* findEntry(int32_t code) {
    for (ErrorEntry& entry : errorTable) {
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
    for (uint32_t i = 0; i < limit && text[i] != '\0' && written + 1 < capacity; ++i) {
        out[written++] = text[i];
    }
}

}  // namespace
}  // namespace xfr

using namespace xfr;

extern "C" int32_t XFR_CALL xfrErrorText(int32_t channel, int32_t code, char* buffer,
                                         int32_t length) {
    if (buffer == nullptr) {
        length = 0;
    }
    char showBuffer[kShowBufferSize];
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
        if (n == 0 || n > kErrorTextField) {
            return XFR_LIST_OVERFLOW;
        }
        std::memset(entry->text, 0, kErrorTextField);
        std::memcpy(entry->text, buffer, n);
        return static_cast<int32_t>(n);
    }
    uint32_t written = 0;
    compose(out, capacity, written, entry->text, kErrorTextField);
    const bool withReply = code == XFR_SERVER_ERROR || code == XFR_CONNECT_ERROR;
    if (withReply && written + 1 < capacity) {
        out[written++] = ' ';
        compose(out, capacity, written, record->recvText, kTextBufferSize);
    }
    out[written] = '\0';
    if (length == 0) {
        platform::messageBox("Info", out, 0x2030);
    }
    return static_cast<int32_t>(written);
}
