// The TLS record layer of a channel's connections: it sits between the
// sockets and the receive queues, so that the reply reader and the data path
// above it read and write plaintext whether a connection is protected or not.
// A connection without a TLS link passes straight through to the socket.
//
// Two implementations: tls_openssl.cpp (OpenSSL 3) and tls_none.cpp, which
// the build takes with -DXFR_TLS=OFF and whose settings answer -40.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

#include "core/channel.h"
#include "net/sockets.h"

namespace xfr {

constexpr uint32_t kTlsPathSize = 256;

// A channel's TLS settings and session, in the record's TlsStorage: its zero
// bytes are the defaults (TLS off, data private, verification on, TLS 1.2 at
// least) and no session.
struct TlsChannel {
    // Settings (xfrSetInteger / xfrSetString).
    uint8_t mode;             // XFR_TLS_OFF ... XFR_TLS_IMPLICIT
    uint8_t clearData;        // 1: PROT C
    uint8_t noVerify;         // 1: certificate and host name not checked
    uint8_t minVersion;       // 0 or 12: TLS 1.2; 13: TLS 1.3
    uint8_t acceptUnclosed;   // 1: a data end without close_notify is the end of the data
    char caFile[kTlsPathSize];
    char caDir[kTlsPathSize];
    char certFile[kTlsPathSize];
    char keyFile[kTlsPathSize];
    // The session: OpenSSL's context, opaque to the rest of the library
    // (the links are in the connections, Connection::link).
    void* context;  // SSL_CTX of the session
    uint8_t controlUp;   // the control handshake is complete
    uint8_t version;     // 12, 13
    char versionText[16];
    char cipher[64];
    char failure[256];  // the reason of the last failure
    uint32_t closeDeadline;  // tick count: the end of the wait for the peer's close_notify
};

static_assert(std::is_trivial_v<TlsChannel>, "the record's zero-filled bytes must be its state");
static_assert(sizeof(TlsChannel) <= sizeof(TlsStorage) && alignof(TlsChannel) <= alignof(TlsStorage),
              "kTlsStorageSize in core/channel.h must hold the TLS state");

inline TlsChannel& tlsOf(ChannelRecord& record) {
    return *std::launder(reinterpret_cast<TlsChannel*>(record.tlsStorage.bytes));
}
inline const TlsChannel& tlsOf(const ChannelRecord& record) {
    return *std::launder(reinterpret_cast<const TlsChannel*>(record.tlsStorage.bytes));
}

// ---- the record layer, for the queues and the send path ----

// recordReceive's answer while a TLS record is still incomplete.
constexpr int32_t kRecordIncomplete = INT32_MIN;

// Plaintext decrypted and not yet taken, or the peer's close_notify: news
// that the socket need not show as readable.
bool recordPending(const Connection& connection);
// Whether the connection has a TLS link: its receives look at the socket
// themselves (and at what the link holds) before they read.
bool recordLinked(const Connection& connection);
// As platform::socketRecv: bytes, 0 when the peer closed, a negated error;
// or kRecordIncomplete when TLS needs more bytes first.
int32_t recordReceive(Connection& connection, void* buffer, int32_t length);
// As platform::socketSend, through TLS where the connection has a link.
int32_t recordSend(Connection& connection, const void* data, int32_t length);
// Whether the connection's TLS link ended with a fatal error: every later
// send and receive fails too, so trying again is pointless.
bool recordBroken(const Connection& connection);
// Ends the TLS link of the channel's socket of this kind before it closes:
// close_notify, then OpenSSL's objects go (the control's take the session).
// Nothing waits for the peer here: an upload does so first (closeDataTls).
void endTls(ChannelRecord& record, SocketKind kind);
// The end of an upload's protected data connection, one pass per step:
// close_notify goes at the first pass, then what the peer still sends is read
// until its own close_notify or its close, for at most a second, because
// closing a socket with unread bytes (session tickets) resets it and a
// server can lose the end of the file to that reset. 1 once over (also
// without a link), 0 while it waits on the data socket; never blocks.
int32_t closeDataTls(ChannelRecord& record);
// Whether the control connection has a TLS link whose handshake never
// completed: nothing can be sent on it.
bool controlHandshakeUnfinished(const ChannelRecord& record);
// Ends the data socket's TLS link without close_notify: a transfer cut off
// must not read to the peer as one that ended cleanly.
void dropDataTls(ChannelRecord& record);

// ---- the handshakes, for the FTP states ----

// Whether the library was built with TLS.
bool tlsBuilt();
// A TLS link on the control socket (a context made from the settings): 1,
// or a negative code (-47 when a certificate, key or CA cannot be loaded).
int32_t startControlTls(ChannelRecord& record);
// A TLS link on the data socket that resumes the control session.
int32_t startDataTls(ChannelRecord& record);
// One pass of the handshake on the connection's link (record.control or
// record.data): 1 once complete, 0 while it waits for the peer (never
// blocks), or a negative code, the reason in failure and in the log.
int32_t stepTls(ChannelRecord& record, Connection& connection);

// ---- settings ----

// The TLS parameter codes of xfrSetInteger, xfrSetString, xfrGetInteger and
// xfrGetString; -40 for every one when the library was built without TLS.
int32_t setTlsInteger(ChannelRecord& record, int32_t code, int32_t value);
int32_t setTlsString(ChannelRecord& record, int32_t code, const char* text);
int32_t getTlsInteger(const ChannelRecord& record, int32_t code);
int32_t getTlsString(const ChannelRecord& record, int32_t code, char* buffer, int32_t length);

}  // namespace xfr
