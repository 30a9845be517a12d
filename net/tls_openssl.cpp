// The TLS record layer over OpenSSL 3. OpenSSL reaches the sockets through a
// BIO of this file that calls the platform's socket functions, so the
// system-call table sees TLS traffic too, and a read never blocks: with
// nothing to read the BIO asks OpenSSL to retry, and a handshake or read
// returns to its state instead of waiting.
//
// OpenSSL allocates: the context and links of a session when it starts, and
// its session tickets; they are freed when the control connection closes.
#include <atomic>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/deadline.h"
#include "core/log.h"
#include "net/sockets.h"
#include "net/tls.h"
#include "xfr32.h"

namespace xfr {
namespace {

constexpr int kLinkSlots = 2 * kMaxChannels;  // a control and a data link per channel
constexpr int kHandshakePasses = 16;          // progress made in one step
constexpr uint32_t kCloseWait = 1000;         // ms for the peer's close of a data link

// The socket of each TLS link, for the queues, which know only their socket.
// A slot belongs to one channel's thread from its claim to its release; the
// atomic socket lets other threads pass over it safely.
struct LinkSlot {
    std::atomic<uint32_t> socket;
    SSL* ssl;
    bool broken;  // a fatal error ended the link: no send or receive can succeed
    bool data;    // a data connection's link, whose end without close_notify is a truncation
    bool endLogged;  // that end has been logged
};
LinkSlot linkSlots[kLinkSlots];

bool claimLink(platform::SocketHandle socket, SSL* ssl, bool data) {
    // The slot is taken under a number no socket has, then given its link.
    constexpr uint32_t kClaimed = 0xFFFFFFFFu;
    for (LinkSlot& slot : linkSlots) {
        uint32_t expected = 0;
        if (slot.socket.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire)) {
            slot.ssl = ssl;
            slot.broken = false;
            slot.data = data;
            slot.endLogged = false;
            slot.socket.store(socket, std::memory_order_release);
            return true;
        }
    }
    return false;
}

LinkSlot* slotOf(platform::SocketHandle socket) {
    if (socket == 0) return nullptr;
    for (LinkSlot& slot : linkSlots) {
        if (slot.socket.load(std::memory_order_acquire) == socket) return &slot;
    }
    return nullptr;
}

SSL* linkOf(platform::SocketHandle socket) {
    const LinkSlot* slot = slotOf(socket);
    return slot != nullptr ? slot->ssl : nullptr;
}

void releaseLink(SSL* ssl) {
    for (LinkSlot& slot : linkSlots) {
        if (slot.socket.load(std::memory_order_acquire) != 0 && slot.ssl == ssl) {
            slot.socket.store(0, std::memory_order_release);
            return;
        }
    }
}

bool notifiedClose(SSL* ssl) { return (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0; }

// The connection under the link ended without the peer's close_notify,
// and nothing it sent before is left to read.
bool closedWithoutNotify(SSL* ssl) {
    return !notifiedClose(ssl) && SSL_has_pending(ssl) == 0 &&
           BIO_test_flags(SSL_get_rbio(ssl), BIO_FLAGS_IN_EOF) != 0;
}

// The peer's close_notify came, or the connection under the link ended.
bool linkClosed(SSL* ssl) { return notifiedClose(ssl) || closedWithoutNotify(ssl); }

// ---- the socket BIO ----

platform::SocketHandle bioSocket(BIO* bio) {
    return static_cast<platform::SocketHandle>(reinterpret_cast<uintptr_t>(BIO_get_data(bio)));
}

int bioWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    const int32_t sent = platform::socketSend(bioSocket(bio), data, length);
    if (sent == platform::NetError::kWouldBlock) {
        BIO_set_retry_write(bio);
        return -1;
    }
    return sent < 0 ? -1 : sent;
}

int bioRead(BIO* bio, char* buffer, int length) {
    BIO_clear_retry_flags(bio);
    const platform::SocketHandle socket = bioSocket(bio);
    if (pollSocket(socket, kPollReadable) != 1) {
        BIO_set_retry_read(bio);
        return -1;
    }
    const int32_t received = platform::socketRecv(socket, buffer, length);
    if (received == platform::NetError::kWouldBlock) {
        BIO_set_retry_read(bio);
        return -1;
    }
    if (received == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    return received < 0 ? -1 : received;
}

long bioControl(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_EOF: return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
        default: return 0;
    }
}

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* socketMethod() {
    // Made once, on the first TLS connection; it lives as long as the process.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "xfr socket");
        BIO_meth_set_write(made, bioWrite);
        BIO_meth_set_read(made, bioRead);
        BIO_meth_set_ctrl(made, bioControl);
        BIO_meth_set_create(made, bioCreate);
        return made;
    }();
    return method;
}

// ---- failures ----

void setFailure(ChannelRecord& record, const char* text) {
    TlsChannel& tls = tlsOf(record);
    platform::formatText(tls.failure, sizeof tls.failure, "%s", text);
}

// The first error OpenSSL queued on this thread, as text.
void setQueuedFailure(ChannelRecord& record, const char* fallback) {
    const unsigned long error = ERR_peek_error();
    if (error == 0) {
        setFailure(record, fallback);
        return;
    }
    char text[200];
    ERR_error_string_n(error, text, sizeof text);
    setFailure(record, text);
}

// The peer answered the handshake with something that is no TLS, or closed.
bool peerSpokeNoTls(int sslError, unsigned long error) {
    if (sslError == SSL_ERROR_ZERO_RETURN || sslError == SSL_ERROR_SYSCALL) return true;
    if (ERR_GET_LIB(error) != ERR_LIB_SSL) return false;
    switch (ERR_GET_REASON(error)) {
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_HTTP_REQUEST:
        case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        case SSL_R_UNEXPECTED_MESSAGE:
            return true;
        default: return false;
    }
}

int32_t handshakeFailure(ChannelRecord& record, SSL* ssl, SocketKind kind, int sslError) {
    const unsigned long error = ERR_peek_error();
    const long verified = SSL_get_verify_result(ssl);
    int32_t code = XFR_TLS_HANDSHAKE;
    if (verified != X509_V_OK) {
        setFailure(record, X509_verify_cert_error_string(verified));
        code = verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH
                   ? XFR_TLS_HOST_MISMATCH
                   : XFR_TLS_UNTRUSTED;
    } else if (kind == SocketKind::Data && peerSpokeNoTls(sslError, error)) {
        setQueuedFailure(record, "the server closed the data connection without TLS");
        code = XFR_TLS_DATA_NOT_PROTECTED;
    } else {
        setQueuedFailure(record, "the server closed the connection during the handshake");
    }
    logFormat(record, "TLS %s handshake failed: %s\r\n", kind == SocketKind::Data ? "data" : "control",
              tlsOf(record).failure);
    ERR_clear_error();
    return code;
}

// A fatal error after the handshake (an alert such as TLS 1.3's "certificate
// required", a bad record): OpenSSL allows no further I/O on the link, so it
// counts as broken, and its channel's log names the reason once.
void linkFailed(platform::SocketHandle socket, SSL* ssl) {
    LinkSlot* slot = slotOf(socket);
    auto* owner = static_cast<ChannelRecord*>(SSL_get_app_data(ssl));
    if (slot != nullptr && !slot->broken && owner != nullptr) {
        setQueuedFailure(*owner, "the connection under TLS failed");
        logFormat(*owner, "TLS connection failed: %s\r\n", tlsOf(*owner).failure);
    }
    if (slot != nullptr) slot->broken = true;
    ERR_clear_error();
}

// ---- context and links ----

// A connection that ended without close_notify. On the control connection
// it is a close like any other (servers close after QUIT's reply). On a
// data connection it cannot be told from a cut made by anyone on the path:
// a truncation, unless the channel accepts such ends for its server. Logged
// once per link.
int32_t closedWithoutNotifyResult(LinkSlot& slot) {
    ERR_clear_error();
    if (!slot.data) return 0;
    auto* owner = static_cast<ChannelRecord*>(SSL_get_app_data(slot.ssl));
    const bool accepted = owner != nullptr && tlsOf(*owner).acceptUnclosed != 0;
    if (!slot.endLogged && owner != nullptr) {
        slot.endLogged = true;
        if (accepted) {
            logText(*owner, "TLS data connection ended without close_notify: taken as the end of the data\r\n");
        } else {
            setFailure(*owner, "the server closed the data connection without close_notify: the data may be cut short");
            logText(*owner, "TLS data connection ended without close_notify: the data may be cut short\r\n");
        }
    }
    if (accepted) return 0;
    slot.broken = true;
    return XFR_READ_ERROR;
}

int32_t makeContext(ChannelRecord& record) {
    TlsChannel& tls = tlsOf(record);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        setQueuedFailure(record, "no TLS context");
        return XFR_TLS_SETUP;
    }
    tls.context = context;
    SSL_CTX_set_min_proto_version(context, tls.minVersion == 13 ? TLS1_3_VERSION : TLS1_2_VERSION);
    // A send on a non-blocking socket takes what it can, whole records at a
    // time, and the rest goes in a later step.
    SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Whole socket buffers per read instead of a header and a body per
    // record: half the receives. What is read ahead counts as pending.
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_verify(context, tls.noVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
    bool loaded = true;
    if (tls.caFile[0] != '\0' || tls.caDir[0] != '\0') {
        loaded = SSL_CTX_load_verify_locations(context, tls.caFile[0] ? tls.caFile : nullptr,
                                               tls.caDir[0] ? tls.caDir : nullptr) == 1;
    } else {
        loaded = SSL_CTX_set_default_verify_paths(context) == 1;
    }
    if (loaded && tls.certFile[0] != '\0') {
        const char* key = tls.keyFile[0] != '\0' ? tls.keyFile : tls.certFile;
        loaded = SSL_CTX_use_certificate_chain_file(context, tls.certFile) == 1 &&
                 SSL_CTX_use_PrivateKey_file(context, key, SSL_FILETYPE_PEM) == 1 &&
                 SSL_CTX_check_private_key(context) == 1;
    }
    if (!loaded) {
        setQueuedFailure(record, "cannot load the certificates");
        logFormat(record, "TLS setup failed: %s\r\n", tls.failure);
        ERR_clear_error();
        return XFR_TLS_SETUP;
    }
    return 1;
}

// A link on the socket, checking the server's name as the caller gave it.
SSL* makeLink(ChannelRecord& record, platform::SocketHandle socket, bool data) {
    TlsChannel& tls = tlsOf(record);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(tls.context));
    BIO* bio = ssl != nullptr ? BIO_new(socketMethod()) : nullptr;
    if (bio == nullptr || !claimLink(socket, ssl, data)) {
        BIO_free(bio);
        SSL_free(ssl);
        return nullptr;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<uintptr_t>(socket)));
    SSL_set_bio(ssl, bio, bio);
    // The channel whose log and failure text a later fatal error goes to.
    SSL_set_app_data(ssl, &record);
    const char* name = record.serverName;
    if (isDottedAddress(name) == 1) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name);
    } else {
        SSL_set_tlsext_host_name(ssl, name);
        SSL_set1_host(ssl, name);
    }
    return ssl;
}

// Sends close_notify on a link that completed its handshake and has not
// failed; true when it went (or is on its way).
bool sendCloseNotify(SSL* ssl) {
    if (!SSL_is_init_finished(ssl) || recordBroken(bioSocket(SSL_get_rbio(ssl)))) return false;
    ERR_clear_error();
    const int result = SSL_shutdown(ssl);
    ERR_clear_error();
    return result >= 0;
}

void freeLink(void*& link, bool notify) {
    SSL* ssl = static_cast<SSL*>(link);
    if (ssl == nullptr) return;
    if (notify) sendCloseNotify(ssl);
    releaseLink(ssl);
    SSL_free(ssl);
    link = nullptr;
    ERR_clear_error();
}

}  // namespace

bool tlsBuilt() { return true; }

bool recordPending(platform::SocketHandle socket) {
    SSL* ssl = linkOf(socket);
    // A close_notify is news too: the peer may keep the socket open after it.
    return ssl != nullptr && (SSL_has_pending(ssl) == 1 || linkClosed(ssl));
}

int32_t recordReceive(platform::SocketHandle socket, void* buffer, int32_t length) {
    SSL* ssl = linkOf(socket);
    if (ssl == nullptr) return platform::socketRecv(socket, buffer, length);
    // Once closed, a link reads as closed every time, as a socket does.
    if (notifiedClose(ssl)) return 0;
    if (closedWithoutNotify(ssl)) return closedWithoutNotifyResult(*slotOf(socket));
    ERR_clear_error();
    const int received = SSL_read(ssl, buffer, length);
    if (received > 0) return received;
    const int error = SSL_get_error(ssl, received);
    switch (error) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE: ERR_clear_error(); return kRecordIncomplete;
        case SSL_ERROR_ZERO_RETURN: ERR_clear_error(); return 0;
        default:
            if (closedWithoutNotify(ssl)) return closedWithoutNotifyResult(*slotOf(socket));
            linkFailed(socket, ssl);
            return XFR_READ_ERROR;
    }
}

int32_t recordSend(platform::SocketHandle socket, const void* data, int32_t length) {
    SSL* ssl = linkOf(socket);
    if (ssl == nullptr) return platform::socketSend(socket, data, length);
    if (length <= 0) return 0;
    ERR_clear_error();
    const int sent = SSL_write(ssl, data, length);
    if (sent > 0) return sent;
    const int error = SSL_get_error(ssl, sent);
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        return platform::NetError::kWouldBlock;
    }
    if (error == SSL_ERROR_SYSCALL) {
        // The socket failed under TLS, often as the peer closed after an
        // alert; one read (it does not wait) picks the alert up, so that the
        // reason is known. The link is broken either way.
        char scratch[64];
        ERR_clear_error();
        SSL_read(ssl, scratch, sizeof scratch);
    }
    linkFailed(socket, ssl);
    return XFR_WRITE_ERROR;
}

bool recordLinked(platform::SocketHandle socket) { return linkOf(socket) != nullptr; }

bool recordBroken(platform::SocketHandle socket) {
    const LinkSlot* slot = slotOf(socket);
    return slot != nullptr && slot->broken;
}

void endTls(ChannelRecord& record, SocketKind kind) {
    TlsChannel& tls = tlsOf(record);
    if (kind == SocketKind::Data) {
        freeLink(tls.data, true);
        return;
    }
    if (kind != SocketKind::Control) return;
    freeLink(tls.data, true);
    freeLink(tls.control, true);
    SSL_CTX_free(static_cast<SSL_CTX*>(tls.context));
    tls.context = nullptr;
    tls.controlUp = 0;
    tls.protection = 0;
    tls.version = 0;
    tls.versionText[0] = '\0';
    tls.cipher[0] = '\0';
}

void dropDataTls(ChannelRecord& record) { freeLink(tlsOf(record).data, false); }

int32_t closeDataTls(ChannelRecord& record) {
    TlsChannel& tls = tlsOf(record);
    SSL* ssl = static_cast<SSL*>(tls.data);
    if (ssl == nullptr) return 1;
    if ((SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) == 0) {
        if (!sendCloseNotify(ssl)) return 1;
        tls.closeDeadline = platform::tickCount() + kCloseWait;
    }
    char scratch[512];
    for (int pass = 0; pass < kHandshakePasses; ++pass) {
        if (linkClosed(ssl) || recordBroken(record.dataSocket)) return 1;
        if (deadlineReached(platform::tickCount(), tls.closeDeadline)) return 1;
        if (SSL_has_pending(ssl) == 0 && pollSocket(record.dataSocket, kPollReadable) != 1) return 0;
        ERR_clear_error();
        const int read = SSL_read(ssl, scratch, sizeof scratch);
        if (read <= 0 && SSL_get_error(ssl, read) != SSL_ERROR_WANT_READ) {
            ERR_clear_error();
            return 1;
        }
    }
    return 0;
}

bool controlHandshakeUnfinished(const ChannelRecord& record) {
    const TlsChannel& tls = tlsOf(record);
    return tls.control != nullptr && tls.controlUp == 0;
}

int32_t startControlTls(ChannelRecord& record) {
    endTls(record, SocketKind::Control);
    TlsChannel& tls = tlsOf(record);
    tls.failure[0] = '\0';
    const int32_t made = makeContext(record);
    if (made < 0) {
        endTls(record, SocketKind::Control);
        return made;
    }
    SSL* ssl = makeLink(record, record.controlSocket, false);
    if (ssl == nullptr) {
        setQueuedFailure(record, "no TLS link");
        endTls(record, SocketKind::Control);
        return XFR_TLS_SETUP;
    }
    tls.control = ssl;
    SSL_set_connect_state(ssl);
    return 1;
}

int32_t startDataTls(ChannelRecord& record) {
    TlsChannel& tls = tlsOf(record);
    freeLink(tls.data, false);
    if (tls.control == nullptr) return XFR_TLS_HANDSHAKE;
    SSL* ssl = makeLink(record, record.dataSocket, true);
    if (ssl == nullptr) {
        setQueuedFailure(record, "no TLS link");
        return XFR_TLS_SETUP;
    }
    tls.data = ssl;
    // The control connection's latest session: servers that insist on reuse
    // take a data connection only from the client that logged in.
    if (SSL_SESSION* session = SSL_get1_session(static_cast<SSL*>(tls.control))) {
        SSL_set_session(ssl, session);
        SSL_SESSION_free(session);
    }
    SSL_set_connect_state(ssl);
    return 1;
}

int32_t stepTls(ChannelRecord& record, SocketKind kind) {
    TlsChannel& tls = tlsOf(record);
    SSL* ssl = static_cast<SSL*>(kind == SocketKind::Data ? tls.data : tls.control);
    if (ssl == nullptr) return XFR_TLS_HANDSHAKE;
    const platform::SocketHandle socket = kind == SocketKind::Data ? record.dataSocket
                                                                   : record.controlSocket;
    for (int pass = 0; pass < kHandshakePasses; ++pass) {
        ERR_clear_error();
        const int result = SSL_do_handshake(ssl);
        if (result == 1) break;
        const int error = SSL_get_error(ssl, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            return handshakeFailure(record, ssl, kind, error);
        }
        if (pollSocket(socket, kPollReadable) != 1) return 0;
    }
    if (!SSL_is_init_finished(ssl)) return 0;
    if (kind == SocketKind::Data) {
        logFormat(record, "TLS data connection (%s)\r\n",
                  SSL_session_reused(ssl) ? "session resumed" : "new session");
        return 1;
    }
    tls.controlUp = 1;
    tls.version = SSL_version(ssl) == TLS1_3_VERSION ? 13 : 12;
    platform::formatText(tls.versionText, sizeof tls.versionText, "%s", SSL_get_version(ssl));
    platform::formatText(tls.cipher, sizeof tls.cipher, "%s", SSL_get_cipher_name(ssl));
    logFormat(record, "TLS established (%s, %s)\r\n", tls.versionText, tls.cipher);
    return 1;
}

}  // namespace xfr
