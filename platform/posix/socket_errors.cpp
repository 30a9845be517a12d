#include "platform/posix/socket_errors.h"

#include <cerrno>

namespace xfr::platform::posix {

namespace {

struct ErrorPair {
    int errnoValue;
    int32_t windowsNumber;
};

// EAGAIN and EWOULDBLOCK are one value on Linux; both rows are kept for
// systems where they differ (the first match wins).
constexpr ErrorPair kErrors[] = {
    {EINTR, 10004},           {EBADF, 10009},           {EACCES, 10013},        {EPERM, 10013},
    {EFAULT, 10014},          {EINVAL, 10022},          {EMFILE, 10024},        {ENFILE, 10024},
    {EAGAIN, 10035},          {EWOULDBLOCK, 10035},     {EINPROGRESS, 10035},   {EALREADY, 10037},
    {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039},    {EMSGSIZE, 10040},      {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},     {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},
    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},      {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},
    {ENETUNREACH, 10051},     {ENETRESET, 10052},       {ECONNABORTED, 10053},  {EPROTO, 10053},
    {ECONNRESET, 10054},      {EPIPE, 10054},           {ENOBUFS, 10055},       {ENOMEM, 10055},
    {EISCONN, 10056},         {ENOTCONN, 10057},        {ESHUTDOWN, 10058},     {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061},    {EHOSTDOWN, 10064},       {EHOSTUNREACH, 10065},
};

// Errors with no Windows Sockets counterpart (EIO and the like) report a
// failure of the network layer: it has a text, and every caller treats it
// as the end of the connection.
constexpr int32_t kOtherError = 10050;

}  // namespace

int32_t socketError(int errnoValue) {
    for (const ErrorPair& pair : kErrors) {
        if (pair.errnoValue == errnoValue) return -pair.windowsNumber;
    }
    return -kOtherError;
}

int32_t lastSocketError() { return socketError(errno); }

}  // namespace xfr::platform::posix
