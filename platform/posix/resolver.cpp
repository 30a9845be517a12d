#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/native.h"
#include "platform/posix/socket_errors.h"
#include "platform/resolver_system.h"

namespace xfr::platform::native {

namespace {

constexpr int32_t kHostNotFound = -11001;
constexpr int32_t kTryAgain = -11002;
constexpr int32_t kNoRecovery = -11003;
constexpr int32_t kNoData = -11004;
constexpr int32_t kBadAddress = -10014;
constexpr int32_t kInvalidArgument = -10022;
constexpr int32_t kNoBuffers = NetError::kNoBuffers;

// getaddrinfo's answers as the resolver errors of Windows Sockets.
int32_t resolverError(int code, int savedErrno) {
    switch (code) {
        case EAI_NONAME: return kHostNotFound;
#ifdef EAI_NODATA
        case EAI_NODATA: return kNoData;  // the name exists, with no address of the family
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY: return kNoData;
#endif
        case EAI_AGAIN: return kTryAgain;
        case EAI_FAIL: return kNoRecovery;
        case EAI_MEMORY: return kNoBuffers;
        case EAI_SYSTEM: return posix::socketError(savedErrno);
        default: return kNoRecovery;
    }
}

}  // namespace

int32_t resolveHost(const char* name, uint16_t family, SocketAddress* addresses, int32_t maxAddresses) {
    if (name == nullptr || name[0] == '\0') return kHostNotFound;
    if (addresses == nullptr || maxAddresses <= 0) return kInvalidArgument;
    addrinfo hints;
    if (!resolverHints(family, hints)) return kInvalidArgument;
    addrinfo* found = nullptr;
    const int code = getaddrinfo(name, nullptr, &hints, &found);
    if (code != 0) return resolverError(code, errno);
    const int32_t count = collectAddresses(found, addresses, maxAddresses);
    freeaddrinfo(found);
    return count > 0 ? count : kNoData;
}

int32_t localHostName(char* buffer, int32_t size) {
    if (buffer == nullptr || size <= 0) return kBadAddress;
    buffer[0] = '\0';
    if (gethostname(buffer, static_cast<size_t>(size)) != 0) {
        const int error = errno;
        buffer[0] = '\0';
        // A name longer than the buffer: Windows Sockets answers "bad address".
        return error == ENAMETOOLONG ? kBadAddress : posix::socketError(error);
    }
    // gethostname need not terminate a name that just fits.
    buffer[size - 1] = '\0';
    return 0;
}

}  // namespace xfr::platform::native
