// The network codes: a failing socket or name look-up reports the Windows
// Sockets error number, negated, on every platform.
//
// XFR_NETWORK_ERROR_LIST is the one list of them: code, the library's
// constant, the Windows Sockets name, and the text xfrErrorText gives. The
// constants below, the error texts (core/errors.cpp), the check of the
// numbers against the Windows headers (platform/win32/socket_errors.cpp) and
// docs/errors.md (docs/gen_error_codes.py) all come from it. The Windows
// Sockets name is a macro of <winsock2.h>: use it only stringized or where
// those macros are meant.
#pragma once

#include <cstdint>

// The rows stand one after another with nothing between them, so the macro passed as X has to
// bring its own semicolon or comma. X also has to take four arguments, even those it ignores.
// Applying # to the third argument directly inside X gives the name, such as "WSAEINTR"; handing
// it on to a second macro first gives the number wherever the Windows macros are defined. A new
// row needs a backslash on the row before it, and a // comment inside the list would swallow the
// rows below, because lines are joined before comments are removed.
#define XFR_NETWORK_ERROR_LIST(X)                                                                     \
    X(-10004, kInterrupted,            WSAEINTR,           "Interrupted system call.")                \
    X(-10009, kBadFile,                WSAEBADF,           "Bad file number.")                        \
    X(-10013, kAccessDenied,           WSAEACCES,          "Access denied.")                          \
    X(-10014, kBadAddress,             WSAEFAULT,          "Bad address.")                            \
    X(-10022, kInvalidArgument,        WSAEINVAL,          "Invalid argument.")                       \
    X(-10024, kTooManyOpenFiles,       WSAEMFILE,          "Too many open files.")                    \
    X(-10035, kWouldBlock,             WSAEWOULDBLOCK,     "Would block socket in non-blocking mode.") \
    X(-10036, kInProgress,             WSAEINPROGRESS,     "Blocking call already in progress.")      \
    X(-10037, kAlready,                WSAEALREADY,        "Operation already completed.")            \
    X(-10038, kNotSocket,              WSAENOTSOCK,        "Not a valid socket descriptor.")          \
    X(-10039, kDestinationRequired,    WSAEDESTADDRREQ,    "Destination address required.")           \
    X(-10040, kMessageTooBig,          WSAEMSGSIZE,        "Message too big for buffer.")             \
    X(-10041, kProtocolType,           WSAEPROTOTYPE,      "Protocol mismatch.")                      \
    X(-10042, kProtocolOption,         WSAENOPROTOOPT,     "Protocol option invalid.")                \
    X(-10043, kProtocolNotSupported,   WSAEPROTONOSUPPORT, "Protocol not supported.")                 \
    X(-10044, kSocketTypeNotSupported, WSAESOCKTNOSUPPORT, "Socket type not supported.")              \
    X(-10045, kOperationNotSupported,  WSAEOPNOTSUPP,      "Socket operation not supported.")         \
    X(-10047, kFamilyNotSupported,     WSAEAFNOSUPPORT,    "Socket address family not supported.")    \
    X(-10048, kAddressInUse,           WSAEADDRINUSE,      "Socket address already in use.")          \
    X(-10049, kAddressNotAvailable,    WSAEADDRNOTAVAIL,   "Socket address not available.")           \
    X(-10050, kNetworkDown,            WSAENETDOWN,        "Network error.")                          \
    X(-10051, kNetworkUnreachable,     WSAENETUNREACH,     "Cannot reach network.")                   \
    X(-10052, kNetworkReset,           WSAENETRESET,       "Connection dropped.")                     \
    X(-10053, kConnectionAborted,      WSAECONNABORTED,    "Connection timed-out or aborted.")        \
    X(-10054, kConnectionReset,        WSAECONNRESET,      "Connection reset by remote host.")        \
    X(-10055, kNoBuffers,              WSAENOBUFS,         "Out of buffer space.")                    \
    X(-10056, kAlreadyConnected,       WSAEISCONN,         "Socket already connected.")               \
    X(-10057, kNotConnected,           WSAENOTCONN,        "Socket not connected.")                   \
    X(-10058, kShutDown,               WSAESHUTDOWN,       "Socket functionality shut down.")         \
    X(-10060, kTimedOut,               WSAETIMEDOUT,       "Timed-out attempting to connect.")        \
    X(-10061, kConnectionRefused,      WSAECONNREFUSED,    "Connection refused by remote host.")      \
    X(-10064, kHostDown,               WSAEHOSTDOWN,       "Host is down")                            \
    X(-10065, kHostUnreachable,        WSAEHOSTUNREACH,    "No route to host")                        \
    X(-10091, kSystemNotReady,         WSASYSNOTREADY,     "Network not yet ready.")                  \
    X(-10092, kVersionNotSupported,    WSAVERNOTSUPPORTED, "WINSOCK doesn't support requested version.") \
    X(-10093, kNotInitialised,         WSANOTINITIALISED,  "Sockets not initialized. Call WSAStartup.") \
    X(-11001, kHostNotFound,           WSAHOST_NOT_FOUND,  "Host does not exist.")                    \
    X(-11002, kTryAgain,               WSATRY_AGAIN,       "Host not found. Try again.")              \
    X(-11003, kNoRecovery,             WSANO_RECOVERY,     "Non-recoverable error has occurred.")     \
    X(-11004, kNoData,                 WSANO_DATA,         "No data is available.")

namespace xfr::platform {

// The network codes by name: NetError::kConnectionRefused is -10061.
struct NetError {
// Turns one row into one constant: the row for -10061 becomes "static constexpr int32_t
// kConnectionRefused = -10061;". The Windows name and the text are dropped, so the struct compiles
// without the Windows headers. The type is the int32_t that the socket functions return, so a
// result compares with a constant without a cast. Being negative, the codes stay apart from the
// byte counts and new sockets that share those return values; kWouldBlock also reports a
// non-blocking connect still under way.
#define XFR_NET_ERROR_CONSTANT_(code, constant, winsockName, text) static constexpr int32_t constant = code;
    // The list is expanded here, so the helper macro has to stay defined until after this line. A
    // row added to the list becomes a member without a change in this struct. Two rows with the
    // same constant name fail to compile, but two rows with the same code pass unnoticed here. No
    // semicolon follows, since each row already ends with its own.
    XFR_NETWORK_ERROR_LIST(XFR_NET_ERROR_CONSTANT_)
#undef XFR_NET_ERROR_CONSTANT_
};

}  // namespace xfr::platform
