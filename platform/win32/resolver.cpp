#include <cstring>

#include "platform/native.h"
#include "platform/win32/socket_errors.h"
#include "platform/win32/windows_api.h"
#include "platform/resolver_system.h"

namespace xfr::platform::native {

namespace {

constexpr int32_t kHostNotFound = -11001;
constexpr int32_t kNoData = -11004;
constexpr int32_t kBadAddress = -10014;
constexpr int32_t kInvalidArgument = -10022;

}  // namespace

// getaddrinfo answers with its own list, freed here; threads may resolve at
// the same time. Its errors are Windows Sockets numbers.
int32_t resolveHost(const char* name, uint16_t family, SocketAddress* addresses, int32_t maxAddresses) {
    // An empty name would name the local host.
    if (name == nullptr || name[0] == '\0') return kHostNotFound;
    if (addresses == nullptr || maxAddresses <= 0) return kInvalidArgument;
    addrinfo hints;
    if (!resolverHints(family, hints)) return kInvalidArgument;
    addrinfo* found = nullptr;
    const int code = getaddrinfo(name, nullptr, &hints, &found);
    if (code != 0) return -code;
    const int32_t count = collectAddresses(found, addresses, maxAddresses);
    freeaddrinfo(found);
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
