#include <cstring>

#include "platform/native.h"
#include "platform/win32/socket_errors.h"
#include "platform/win32/windows_api.h"

namespace xfr::platform::native {

namespace {

constexpr int32_t kHostNotFound = -11001;
constexpr int32_t kNoData = -11004;
constexpr int32_t kBadAddress = -10014;
constexpr int32_t kInvalidArgument = -10022;

}  // namespace

// gethostbyname keeps its answer in storage of the calling thread, so
// threads may resolve at the same time; the addresses are copied out before
// the next call on this thread can replace them.
int32_t resolveIPv4(const char* name, uint32_t* addresses, int32_t maxAddresses) {
    // An empty name would name the local host.
    if (name == nullptr || name[0] == '\0') return kHostNotFound;
    if (addresses == nullptr || maxAddresses <= 0) return kInvalidArgument;
    const hostent* entry = gethostbyname(name);
    if (entry == nullptr) return win32::lastSocketError();
    if (entry->h_addrtype != AF_INET || entry->h_length != 4 || entry->h_addr_list == nullptr) return kNoData;
    int32_t count = 0;
    for (char** item = entry->h_addr_list; *item != nullptr && count < maxAddresses; ++item) {
        in_addr inet;
        memcpy(&inet, *item, sizeof(inet));
        const uint32_t address = ntohl(inet.s_addr);
        // One entry per address, though the resolver may list it more than once.
        bool seen = false;
        for (int32_t i = 0; i < count && !seen; ++i) seen = addresses[i] == address;
        if (!seen) addresses[count++] = address;
    }
    return count > 0 ? count : kNoData;
}

int32_t localHostName(char* buffer, int32_t size) {
    if (buffer == nullptr || size <= 0) return kBadAddress;
    buffer[0] = '\0';
    if (gethostname(buffer, size) != 0) {
        const int32_t error = win32::lastSocketError();
        buffer[0] = '\0';
        return error;
    }
    // A name that just fits need not be terminated.
    buffer[size - 1] = '\0';
    return 0;
}

}  // namespace xfr::platform::native
