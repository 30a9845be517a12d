/*
 * XFR32: an FTP client library of up to 32 independent channels.
 *
 * Every function returns a signed 32-bit result: zero or positive for
 * success, a negative error code (XFR_... below, or a negated Windows
 * Sockets error number such as -10061) for failure.
 *
 * Buffer lengths come in two kinds, named so below: bufferSize (nameSize)
 * is the buffer's bytes, the zero byte included; maxChars is the most
 * characters copied, and the zero byte behind them needs one byte more.
 *
 * Usable from C and C++. XFR_CALL is the calling convention of the exported
 * functions, given by xfr32_call.h, which the build writes for its platform
 * and installs beside this header (__stdcall for the Windows DLL, empty
 * elsewhere).
 */
#ifndef XFR32_H
#define XFR32_H

#include <stdint.h>

#include "xfr32_call.h"

#ifndef XFR_API
#define XFR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Library error codes: code, constant, text. The texts are those that
 * xfrErrorText returns. */
#define XFR_ERROR_LIST(X)                                                       \
    X(-1, XFR_SOCKET_CLOSED, "Socket has been closed.")                         \
    X(-3, XFR_ALREADY_ATTACHED, "Already attached.")                            \
    X(-4, XFR_BAD_STATUS_FLAG, "Bad status flag passed to xfrStatus.")          \
    X(-5, XFR_NO_MEMORY, "Cannot allocate memory.")                             \
    X(-6, XFR_CANNOT_COMPLY, "Cannot comply")                                   \
    X(-7, XFR_CANNOT_CREATE_SOCKET, "Cannot create socket.")                    \
    X(-8, XFR_CHANNEL_RANGE, "Channel out of range.")                           \
    X(-9, XFR_CONNECT_ERROR, "Error attempting to connect.")                    \
    X(-10, XFR_INVALID_SOCKET, "Invalid socket.")                               \
    X(-11, XFR_WINSOCK_BLOCKING, "WINSOCK is currently blocking.")              \
    X(-12, XFR_NO_HOST_NAME, "No host name.")                                   \
    X(-13, XFR_SERVER_NOT_FOUND, "Cannot find FTP server.")                     \
    X(-14, XFR_NO_SOCKADDR, "No available sockaddr structures.")                \
    X(-15, XFR_NOT_ATTACHED, "Must call xfrAttach first.")                      \
    X(-16, XFR_BAD_SERVER_NAME, "Illegal chars in server name.")                \
    X(-17, XFR_NO_PASSWORD, "PASSWORD not specified.")                          \
    X(-18, XFR_SERVER_ERROR, "FTP server returned error.")                      \
    X(-19, XFR_NO_SERVER, "SERVER not specified.")                              \
    X(-20, XFR_READ_ERROR, "Socket read error.")                                \
    X(-21, XFR_WRITE_ERROR, "Socket write error.")                              \
    X(-22, XFR_TIMED_OUT, "Socket timed out.")                                  \
    X(-23, XFR_NO_USER, "USER name not specified.")                             \
    X(-24, XFR_BAD_MODE, "Must specify 'A' or 'B' for mode.")                   \
    X(-25, XFR_LISTEN_ERROR, "Listen error.")                                   \
    X(-26, XFR_NO_LISTENER_RESPONSE, "No response on listener socket.")         \
    X(-27, XFR_ACCEPT_TIMEOUT, "Timed out waiting for accept.")                 \
    X(-28, XFR_CANNOT_OPEN, "Cannot open file.")                                \
    X(-29, XFR_FILE_IO, "File I/O error.")                                      \
    X(-30, XFR_NO_PASV_PORT, "Cannot find PASV port.")                          \
    X(-31, XFR_NOT_COMPLETED, "LIST/GET/PUT not completed.")                    \
    X(-32, XFR_LIST_OVERFLOW, "List buffer has overflowed.")                    \
    X(-34, XFR_NO_GREETING, "Missing server's greeting message.")               \
    X(-35, XFR_PORT_RANGE, "Data port is out of range [1024, 65535]")           \
    X(-36, XFR_BUFFER_SMALL, "Buffer is too small.")                           \
    X(-40, XFR_TLS_NOT_BUILT, "Not built with TLS.")                            \
    X(-41, XFR_TLS_REFUSED, "Server refused AUTH TLS.")                         \
    X(-42, XFR_TLS_HANDSHAKE, "TLS handshake failed.")                          \
    X(-43, XFR_TLS_UNTRUSTED, "Server certificate does not verify.")            \
    X(-44, XFR_TLS_HOST_MISMATCH, "Server certificate is for another host.")    \
    X(-45, XFR_TLS_DATA_NOT_PROTECTED, "Data connection is not TLS.")           \
    X(-46, XFR_TLS_PROT_REFUSED, "Server refused data protection.")             \
    X(-47, XFR_TLS_SETUP, "Cannot load TLS certificate, key or CA.")

#define XFR_ENUM_ENTRY_(code, name, text) name = (code),
enum XfrErrorCode { XFR_ERROR_LIST(XFR_ENUM_ENTRY_) };

/* The network codes a caller checks most. Like every network code they are
 * the negated Windows Sockets error number of the failing socket or name
 * look-up, the same on every system; xfrErrorText gives their texts. */
enum XfrNetworkCode {
    XFR_CONNECTION_RESET = -10054,
    XFR_CONNECT_TIMED_OUT = -10060,
    XFR_CONNECTION_REFUSED = -10061,
    XFR_HOST_NOT_FOUND = -11001
};

/* xfrSetInteger codes */
enum XfrSetIntegerCode {
    XFR_SET_CONNECT_WAIT = 1,
    XFR_SET_RESPONSE_DELAY = 2,
    XFR_SET_MAX_RESPONSE_WAIT = 3,
    XFR_SET_DATA_BLOCK_DELAY = 4,
    XFR_SET_MAX_DATA_WAIT = 5,
    XFR_SET_AUTO_CALL = 6,
    XFR_SET_SLEEP_TIME = 8,
    XFR_SET_SERVER_PORT = 9,
    XFR_SET_UPLOAD_EOF_DELAY = 10,
    XFR_SET_BLOCK_SIZE = 11,
    XFR_SET_PASSIVE = 12,
    XFR_SET_MAX_TRANSFER_WAIT = 13,
    XFR_SET_HOST_ADDRESS_INDEX = 14,
    XFR_SET_RESTART_APPEND = 15,
    XFR_SET_NEXT_DATA_PORT = 16,
    XFR_SET_NAME_SEPARATOR = 17,
    XFR_SET_RESTART_OFFSET = 18,
    XFR_SET_LOCAL_FILE_OFFSET = 19,
    XFR_SET_MAX_LINE_WAIT = 22,
    XFR_SET_BLOCKING_CONNECT = 23,
    XFR_SET_CLOSE_LOG_ON_CLOSE = 24,
    XFR_SET_CLOSE_LOG = 25,
    XFR_SET_MIN_DATA_PORT = 26,
    XFR_SET_MAX_DATA_PORT = 27,
    XFR_SET_MASK_PASSWORD = 28,
    XFR_SET_WAIT_BEFORE_SEND = 29,
    XFR_SET_SKIP_WRITE_TEST = 31,
    XFR_SET_IGNORE_OTP = 32,
    XFR_SET_ERROR_REPLY_LEVEL = 33,
    XFR_SET_CONNECT_WAIT_SECS = 101,
    XFR_SET_MAX_RESPONSE_WAIT_SECS = 102,
    XFR_SET_MAX_DATA_WAIT_SECS = 103,
    XFR_SET_CLOSE_DATA_SOCKETS = 500,
    XFR_SET_NO_WRITE_TEST = 501,
    XFR_SET_NO_OTP = 502,
    XFR_SET_GREETING_DELAY = 503,
    XFR_SET_LOCAL_PORT = 505,
    XFR_SET_FIELD_TRACE = 507,
    /* Nonzero: classic timing, every built-in pause sleeps its whole length;
     * 0 (default): pauses and waits end as soon as what they wait for has
     * happened. Global. */
    XFR_SET_CLASSIC_TIMING = 600,
    /* FTP over TLS (see docs/parameters.md) */
    XFR_SET_TLS_MODE = 610,            /* XFR_TLS_OFF ... XFR_TLS_IMPLICIT */
    XFR_SET_TLS_DATA_PROTECTION = 611, /* 1 private (PROT P, default), 0 clear (PROT C) */
    XFR_SET_TLS_VERIFY = 612,          /* 1 verify certificate and host name (default), 0 not */
    XFR_SET_TLS_MIN_VERSION = 613,     /* 12 TLS 1.2 (default), 13 TLS 1.3 */
    /* 1: a protected data connection that ends without close_notify counts as
     * the end of the data (logged each time), for a server known to end it so;
     * 0 (default): such an end is a truncation, -20 */
    XFR_SET_TLS_ACCEPT_UNCLOSED = 614,
    /* Local files (per channel) */
    /* 1: a local file is never opened through a symbolic link (on Windows, a
     * reparse point): -28 instead; 0 (default): links are followed */
    XFR_SET_LOCAL_NO_FOLLOW = 640,
    /* 1: the next download creates its local file and fails with -28 when the
     * name exists already; one transfer only, like the restart settings */
    XFR_SET_LOCAL_CREATE_NEW = 641,
    /* Data connections (per channel). 1: in passive mode a transfer's or
     * listing's command goes as soon as the data connection's connect is
     * under way, one round trip sooner, and an upload's data right behind
     * its command (not with protected data, not in classic timing);
     * 0 (default): once the connect has completed */
    XFR_SET_PIPELINE = 650,
    /* Addresses and today's FTP (per channel; see docs/parameters.md) */
    XFR_SET_ADDRESS_FAMILY = 660, /* XFR_FAMILY_ANY (default), XFR_FAMILY_IPV4, XFR_FAMILY_IPV6 */
    /* The data connection's commands on IPv4: XFR_EXTENDED_OFF (PASV/PORT,
     * default), XFR_EXTENDED_FIRST or XFR_EXTENDED_ONLY. On IPv6 always
     * EPSV/EPRT. */
    XFR_SET_EXTENDED_DATA = 661,
    /* 1: FEAT is read once per session, after the login (0 default: only when
     * a setting below needs it) */
    XFR_SET_READ_FEATURES = 662,
    /* 1: XFR_LIST_FULL and XFR_LIST_FULL_ARG send MLSD where FEAT lists MLST,
     * LIST where it does not */
    XFR_SET_MACHINE_LISTING = 663,
    /* 1: OPTS UTF8 ON after the login where FEAT lists UTF8 */
    XFR_SET_UTF8 = 664,
    /* 1: xfrGetList types XFR_LIST_MACHINE and XFR_LIST_MACHINE_ARG send MLSD;
     * 0 (default): they send LIST with the buffer's text, as any type above 3 */
    XFR_SET_MACHINE_LIST_TYPES = 668
};

/* XFR_SET_ADDRESS_FAMILY values */
enum XfrAddressFamily {
    XFR_FAMILY_ANY = 0, /* the resolver's addresses of both families, in its order */
    XFR_FAMILY_IPV4 = 4,
    XFR_FAMILY_IPV6 = 6
};

/* XFR_SET_EXTENDED_DATA values */
enum XfrExtendedData {
    XFR_EXTENDED_OFF = 0,   /* PASV and PORT (default) */
    XFR_EXTENDED_FIRST = 1, /* EPSV and EPRT; PASV and PORT for the session after a 500 or 502 */
    XFR_EXTENDED_ONLY = 2   /* EPSV and EPRT alone */
};

/* XFR_GET_FEATURES bits: what the session's FEAT reply listed */
enum XfrFeature {
    XFR_FEATURE_KNOWN = 1, /* FEAT was answered with its list (211) */
    XFR_FEATURE_EPSV = 2,
    XFR_FEATURE_EPRT = 4,
    XFR_FEATURE_MLST = 8,
    XFR_FEATURE_UTF8 = 16,
    XFR_FEATURE_SIZE = 32,
    XFR_FEATURE_MDTM = 64,
    XFR_FEATURE_REST_STREAM = 128,
    XFR_FEATURE_AUTH_TLS = 256,
    XFR_FEATURE_MFMT = 512
};

/* XFR_SET_TLS_MODE values */
enum XfrTlsMode {
    XFR_TLS_OFF = 0,               /* plain FTP (default) */
    XFR_TLS_EXPLICIT = 1,          /* AUTH TLS, required: no login in the clear */
    XFR_TLS_EXPLICIT_IF_OFFERED = 2, /* AUTH TLS; plain FTP when the server refuses it */
    XFR_TLS_IMPLICIT = 3           /* TLS from the first byte (port 990) */
};

/* xfrSetString codes */
enum XfrSetStringCode {
    XFR_SET_LOG_FILE = 20,
    XFR_SET_LOG_TEXT = 21,
    XFR_SET_LOCAL_ADDRESS = 30,
    XFR_SET_TLS_CA_FILE = 620,     /* CA certificates (PEM) in place of the system's */
    XFR_SET_TLS_CA_DIR = 621,      /* a hashed CA directory in place of the system's */
    XFR_SET_TLS_CLIENT_CERT = 622, /* client certificate (PEM); "" for none */
    XFR_SET_TLS_CLIENT_KEY = 623   /* its private key (PEM, unencrypted) */
};

/* xfrGetInteger codes */
enum XfrGetIntegerCode {
    XFR_GET_STEP_COUNT = 2,
    XFR_GET_REPLY_CODE = 3,
    XFR_GET_SOCKET_STATUS = 4,
    XFR_GET_FILE_BYTES_RCVD = 10,
    XFR_GET_TOTAL_BYTES_RCVD = 11,
    XFR_GET_FILE_BYTES_SENT = 12,
    XFR_GET_TOTAL_BYTES_SENT = 13,
    XFR_GET_CONTROL_SOCKET = 14,
    XFR_GET_CONNECTED = 15,
    XFR_GET_VERSION = 20,
    XFR_GET_BUILD = 21,
    XFR_GET_DATA_IDLE_POLLS = 25,
    XFR_GET_DATA_PORT = 26,
    XFR_GET_OTP_SEEN = 29,
    XFR_GET_TLS_PROTECTED = 630, /* 0 clear, 1 control in TLS, 3 data private too */
    XFR_GET_TLS_VERSION = 631,   /* 12, 13, or 0 without TLS */
    XFR_GET_FEATURES = 665,      /* XFR_FEATURE_... bits, 0 before FEAT was read */
    XFR_GET_ADDRESS_FAMILY = 667, /* 4 or 6: the control connection's; 0 before one */
    /* What the channel's next xfrDriver call waits for, as the AUTO_CALL loop
       itself waits between steps: up to two sockets (the platform's handle:
       a file descriptor on POSIX systems, a SOCKET on Windows), each with
       its mode, and how long a caller may wait at most before calling again.
       0 entries and 0 ms: call again at once. */
    XFR_GET_WAIT_COUNT = 670,    /* entries: 0, 1 or 2 */
    XFR_GET_WAIT_SOCKET = 671,   /* the first entry's socket, 0 for none */
    XFR_GET_WAIT_MODE = 672,     /* its mode: 1 readable, 2 writable; 0 for none */
    XFR_GET_WAIT_SOCKET_2 = 673, /* the second entry's socket, 0 for none */
    XFR_GET_WAIT_MODE_2 = 674,   /* its mode */
    XFR_GET_WAIT_MS = 675        /* ms to wait at most (up to 1000); 0: call again at once */
};

/* xfrGetString codes */
enum XfrGetStringCode {
    XFR_GET_REPLY_LINE = 18,
    XFR_GET_SERVER_IP = 19,
    XFR_GET_LINE_COUNT = 22,
    XFR_GET_LOCAL_IP = 23,
    XFR_GET_ERROR_REPLY = 24,
    XFR_GET_REPLY_TEXT = 28,
    XFR_GET_TLS_VERSION_TEXT = 632, /* "TLSv1.3", "" without TLS */
    XFR_GET_TLS_CIPHER = 633,       /* "TLS_AES_256_GCM_SHA384", "" without TLS */
    XFR_GET_TLS_FAILURE = 634,      /* why the last TLS failure happened, "" for none */
    XFR_GET_FEATURES_TEXT = 666     /* the FEAT reply as it came, "" before FEAT was read */
};

/* xfrGetList list types */
enum XfrListType {
    XFR_LIST_FULL = 0,      /* LIST */
    XFR_LIST_NAMES = 1,     /* NLST */
    XFR_LIST_FULL_ARG = 2,  /* LIST with the buffer's text as argument */
    XFR_LIST_NAMES_ARG = 3, /* NLST with the buffer's text as argument */
    XFR_LIST_MACHINE = 4,   /* MLSD, with XFR_SET_MACHINE_LIST_TYPES */
    XFR_LIST_MACHINE_ARG = 5 /* MLSD with the buffer's text as argument, the same */
};

/* xfrExtract field codes for a line of an MLSD listing or of an MLST reply
 * (facts, a space, the name). Negative, as no line has a field of a
 * negative number: the fields 0, 1, 2, ... keep their meaning. A fact the
 * line does not have, or one whose value is not usable, gives 0 and an
 * empty text. */
enum XfrFact {
    XFR_FACT_NAME = -1000,     /* everything behind the facts' space, as the bytes came */
    XFR_FACT_TYPE = -1001,     /* "file", "dir", "cdir", "pdir", "OS.unix=slink:..." as sent */
    XFR_FACT_SIZE = -1002,     /* decimal digits without leading zeros; at most 2^64 - 1 */
    XFR_FACT_MODIFY = -1003,   /* "YYYYMMDDHHMMSS", UTC, any fraction of a second dropped */
    XFR_FACT_PERM = -1004,     /* "adfrw" as sent */
    XFR_FACT_UNIQUE = -1005,   /* as sent */
    XFR_FACT_UNIX_MODE = -1006 /* UNIX.mode: 1 to 7 octal digits as sent ("0644") */
};

/* Lifecycle */
XFR_API int32_t XFR_CALL xfrAttach(int32_t channels, int32_t reserved);
XFR_API int32_t XFR_CALL xfrRelease(void);

/* Driver: one step of the channel's state machine per call */
XFR_API int32_t XFR_CALL xfrDriver(int32_t channel);

/* Session */
XFR_API int32_t XFR_CALL xfrConnect(int32_t channel, const char* server, const char* user,
                                    const char* password);
XFR_API int32_t XFR_CALL xfrClose(int32_t channel);
XFR_API int32_t XFR_CALL xfrHello(int32_t channel);
XFR_API int32_t XFR_CALL xfrAbort(int32_t channel);
XFR_API int32_t XFR_CALL xfrIsConnected(int32_t channel);

/* Transfers: "source:destination", or one name for both sides */
XFR_API int32_t XFR_CALL xfrGetFile(int32_t channel, const char* names);
XFR_API int32_t XFR_CALL xfrPutFile(int32_t channel, const char* names);

/* Listings into the caller's buffer */
XFR_API int32_t XFR_CALL xfrGetList(int32_t channel, int32_t listType, char* buffer,
                                    int32_t bufferSize);

/* Server commands */
XFR_API int32_t XFR_CALL xfrSetServerDir(int32_t channel, const char* directory);
/* Copies at most maxChars characters and then a zero byte: the buffer must
 * hold maxChars + 1 bytes (pass sizeof buf - 1). Returns the full length. */
XFR_API int32_t XFR_CALL xfrGetServerDir(int32_t channel, char* buffer, int32_t maxChars);
XFR_API int32_t XFR_CALL xfrDelFile(int32_t channel, const char* fileName);
XFR_API int32_t XFR_CALL xfrGetFileSize(int32_t channel, const char* fileName);
/* bufferSize is the buffer's bytes, the zero byte included (20 hold the time). */
XFR_API int32_t XFR_CALL xfrGetFileTime(int32_t channel, const char* fileName, char* buffer,
                                        int32_t bufferSize);
XFR_API int32_t XFR_CALL xfrMakeServerDir(int32_t channel, const char* directory);
XFR_API int32_t XFR_CALL xfrDelServerDir(int32_t channel, const char* directory);
XFR_API int32_t XFR_CALL xfrSetMode(int32_t channel, char mode);
XFR_API int32_t XFR_CALL xfrCommand(int32_t channel, const char* commandLine);

/* Parameters */
XFR_API int32_t XFR_CALL xfrSetInteger(int32_t channel, int32_t code, int32_t value);
XFR_API int32_t XFR_CALL xfrGetInteger(int32_t channel, int32_t code);
XFR_API int32_t XFR_CALL xfrSetString(int32_t channel, int32_t code, const char* text);
/* Copies at most maxChars characters and then a zero byte: the buffer must
 * hold maxChars + 1 bytes (pass sizeof buf - 1). */
XFR_API int32_t XFR_CALL xfrGetString(int32_t channel, int32_t code, char* buffer,
                                      int32_t maxChars);

/* Errors and log */
/* length > 0: the buffer's bytes, the zero byte included; 0: show the text;
 * -1: buffer holds a new text for code. */
XFR_API int32_t XFR_CALL xfrErrorText(int32_t channel, int32_t code, char* buffer,
                                      int32_t length);
XFR_API int32_t XFR_CALL xfrDebug(int32_t channel, int32_t unused1, int32_t unused2,
                                  int32_t code);

/* Local directory and files */
/* Copies at most maxChars characters and then a zero byte: the buffer must
 * hold maxChars + 1 bytes (pass sizeof buf - 1). */
XFR_API int32_t XFR_CALL xfrGetLocalDir(int32_t channel, char* buffer, int32_t maxChars);
XFR_API int32_t XFR_CALL xfrSetLocalDir(int32_t channel, const char* directory);
/* bufferSize is the buffer's bytes, the zero byte included. */
XFR_API int32_t XFR_CALL xfrGetLocalFList(int32_t channel, char* buffer, int32_t bufferSize);
XFR_API int32_t XFR_CALL xfrGetLocalFSize(int32_t channel, const char* name);

/* Matching and listing fields (no channel needed) */
XFR_API int32_t XFR_CALL xfrMatchFile(const char* text, int32_t offset, char* name,
                                      int32_t nameSize, const char* pattern, int32_t caseFlag);
/* Copies at most maxChars characters and then a zero byte: the buffer must
 * hold maxChars + 1 bytes (pass sizeof buf - 1). */
XFR_API int32_t XFR_CALL xfrExtract(const char* text, int32_t line, int32_t field, char* buffer,
                                    int32_t maxChars);
XFR_API int32_t XFR_CALL xfrFileLength(char* text, int32_t firstField, int32_t endField);

/* Batch transfers */
XFR_API int32_t XFR_CALL xfrGetDirFiles(int32_t channel, const char* pattern, char* buffer,
                                        int32_t bufferSize, int32_t caseFlag);
XFR_API int32_t XFR_CALL xfrPutDirFiles(int32_t channel, const char* pattern, char* buffer,
                                        int32_t bufferSize, int32_t caseFlag);

/* Conversions and timing (no channel needed) */
XFR_API int32_t XFR_CALL xfrShortToByte(char* buffer);
XFR_API int32_t XFR_CALL xfrByteToShort(char* buffer);
XFR_API int32_t XFR_CALL xfrGetTicks(void);
XFR_API int32_t XFR_CALL xfrSleep(uint32_t milliseconds);
XFR_API int32_t XFR_CALL xfrToInteger(const char* text, int32_t offset, int32_t count);

#ifdef __cplusplus
}
#endif

#endif /* XFR32_H */
