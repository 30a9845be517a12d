#include "platform/posix/socket_errors.h"

#include <cerrno>

#include "platform/network_errors.h"

namespace xfr::platform::posix {

namespace {

struct ErrorPair {
    int errnoValue;
    int32_t code;
};

using E = NetError;

// EAGAIN and EWOULDBLOCK are one value on Linux; both rows are kept for
// systems where they differ (the first match wins).
constexpr ErrorPair kErrors[] = {
    {EINTR, E::kInterrupted},
    {EBADF, E::kBadFile},
    {EACCES, E::kAccessDenied},
    {EPERM, E::kAccessDenied},
    {EFAULT, E::kBadAddress},
    {EINVAL, E::kInvalidArgument},
    {EMFILE, E::kTooManyOpenFiles},
    {ENFILE, E::kTooManyOpenFiles},
    {EAGAIN, E::kWouldBlock},
    {EWOULDBLOCK, E::kWouldBlock},
    {EINPROGRESS, E::kWouldBlock},
    {EALREADY, E::kAlready},
    {ENOTSOCK, E::kNotSocket},
    {EDESTADDRREQ, E::kDestinationRequired},
    {EMSGSIZE, E::kMessageTooBig},
    {EPROTOTYPE, E::kProtocolType},
    {ENOPROTOOPT, E::kProtocolOption},
    {EPROTONOSUPPORT, E::kProtocolNotSupported},
    {ESOCKTNOSUPPORT, E::kSocketTypeNotSupported},
    {EOPNOTSUPP, E::kOperationNotSupported},
    {EAFNOSUPPORT, E::kFamilyNotSupported},
    {EADDRINUSE, E::kAddressInUse},
    {EADDRNOTAVAIL, E::kAddressNotAvailable},
    {ENETDOWN, E::kNetworkDown},
    {ENETUNREACH, E::kNetworkUnreachable},
    {ENETRESET, E::kNetworkReset},
    {ECONNABORTED, E::kConnectionAborted},
    {EPROTO, E::kConnectionAborted},
    {ECONNRESET, E::kConnectionReset},
    {EPIPE, E::kConnectionReset},
    {ENOBUFS, E::kNoBuffers},
    {ENOMEM, E::kNoBuffers},
    {EISCONN, E::kAlreadyConnected},
    {ENOTCONN, E::kNotConnected},
    {ESHUTDOWN, E::kShutDown},
    {ETIMEDOUT, E::kTimedOut},
    {ECONNREFUSED, E::kConnectionRefused},
    {EHOSTDOWN, E::kHostDown},
    {EHOSTUNREACH, E::kHostUnreachable},
};

// Errors with no Windows Sockets counterpart (EIO and the like) report a
// failure of the network layer: it has a text, and every caller treats it
// as the end of the connection.
constexpr int32_t kOtherError = E::kNetworkDown;

}  // namespace

int32_t socketError(int errnoValue) {
    for (const ErrorPair& pair : kErrors) {
        if (pair.errnoValue == errnoValue) return pair.code;
    }
    return kOtherError;
}

int32_t lastSocketError() { return socketError(errno); }

}  // namespace xfr::platform::posix
