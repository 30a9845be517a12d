// The TLS record layer over OpenSSL 3. OpenSSL reaches the sockets through a
// BIO of this file that calls the platform's socket functions, so the
// system-call table sees TLS traffic too, and a read never blocks: with
// nothing to read the BIO asks OpenSSL to retry, and a handshake or read
// returns to its state instead of waiting.
//
// OpenSSL allocates: the context and links of a session when it starts, and
// its session tickets; they are freed when the control connection closes.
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

constexpr int kHandshakePasses = 16;          // progress made in one step
constexpr uint32_t kCloseWait = 1000;         // ms for the peer's close of a data link

SSL* sslOf(const Connection& connection) { return static_cast<SSL*>(connection.link.ssl); }

// The channel whose log and failure text a link's late events go to.
ChannelRecord* ownerOf(SSL* ssl) { return static_cast<ChannelRecord*>(SSL_get_app_data(ssl)); }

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

// The BIO carries its connection, whose socket it reads and writes.
platform::SocketHandle bioSocket(BIO* bio) { return static_cast<const Connection*>(BIO_get_data(bio))->socket; }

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
    const auto* connection = static_cast<const Connection*>(BIO_get_data(bio));
    const platform::SocketHandle socket = connection->socket;
    // A blocking socket is looked at first, so that a read never waits; a
    // non-blocking one (a download's, after its handshake) finds out itself.
    if (connection->queue.receivesNow == 0 && pollSocket(socket, kPollReadable) != 1) {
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
void linkFailed(Connection& connection) {
    ChannelRecord* owner = ownerOf(sslOf(connection));
    if (connection.link.broken == 0 && owner != nullptr) {
        setQueuedFailure(*owner, "the connection under TLS failed");
        logFormat(*owner, "TLS connection failed: %s\r\n", tlsOf(*owner).failure);
    }
    connection.link.broken = 1;
    ERR_clear_error();
}

// ---- context and links ----

// A connection that ended without close_notify. On the control connection
// it is a close like any other (servers close after QUIT's reply). On a
// data connection it cannot be told from a cut made by anyone on the path:
// a truncation, unless the channel accepts such ends for its server. Logged
// once per link.
int32_t closedWithoutNotifyResult(Connection& connection) {
    ERR_clear_error();
    ChannelRecord* owner = ownerOf(sslOf(connection));
    if (owner == nullptr || &connection != &owner->data) return 0;
    const bool accepted = tlsOf(*owner).acceptUnclosed != 0;
    if (connection.link.endLogged == 0) {
        connection.link.endLogged = 1;
        if (accepted) {
            logText(*owner, "TLS data connection ended without close_notify: taken as the end of the data\r\n");
        } else {
            setFailure(*owner, "the server closed the data connection without close_notify: the data may be cut short");
            logText(*owner, "TLS data connection ended without close_notify: the data may be cut short\r\n");
        }
    }
    if (accepted) return 0;
    connection.link.broken = 1;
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

// A link on the connection, checking the server's name as the caller gave
// it; false when OpenSSL cannot make one.
bool makeLink(ChannelRecord& record, Connection& connection) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(tlsOf(record).context));
    BIO* bio = ssl != nullptr ? BIO_new(socketMethod()) : nullptr;
    if (bio == nullptr) {
        SSL_free(ssl);
        return false;
    }
    BIO_set_data(bio, &connection);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_app_data(ssl, &record);
    const char* name = record.serverName;
    platform::SocketAddress literal{};
    if (isDottedAddress(name) == 1) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name);
    } else if (readAddressText(name, literal)) {
        // An IPv6 address is checked against the certificate's IP entries
        // (an IPv4-mapped one as the IPv4 address it is).
        const platform::SocketAddress& peer = record.session.peerAddress;
        if (peer.family == platform::kAddressFamilyInet) {
            const uint8_t v4[4] = {static_cast<uint8_t>(peer.address >> 24), static_cast<uint8_t>(peer.address >> 16),
                                   static_cast<uint8_t>(peer.address >> 8), static_cast<uint8_t>(peer.address)};
            X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl), v4, sizeof v4);
        } else {
            X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl), literal.address6, sizeof literal.address6);
        }
    } else {
        SSL_set_tlsext_host_name(ssl, name);
        SSL_set1_host(ssl, name);
    }
    connection.link = TlsLink{ssl, 0, 0};
    return true;
}

// Sends close_notify on a link that completed its handshake and has not
// failed; true when it went (or is on its way).
bool sendCloseNotify(const Connection& connection) {
    SSL* ssl = sslOf(connection);
    if (!SSL_is_init_finished(ssl) || connection.link.broken != 0) return false;
    ERR_clear_error();
    const int result = SSL_shutdown(ssl);
    ERR_clear_error();
    return result >= 0;
}

void freeLink(Connection& connection, bool notify) {
    SSL* ssl = sslOf(connection);
    if (ssl == nullptr) return;
    if (notify) sendCloseNotify(connection);
    SSL_free(ssl);
    connection.link = TlsLink{};
    ERR_clear_error();
}

}  // namespace

bool tlsBuilt() { return true; }

bool recordPending(const Connection& connection) {
    SSL* ssl = sslOf(connection);
    // A close_notify is news too: the peer may keep the socket open after it.
    return ssl != nullptr && (SSL_has_pending(ssl) == 1 || linkClosed(ssl));
}

int32_t recordReceive(Connection& connection, void* buffer, int32_t length) {
    SSL* ssl = sslOf(connection);
    if (ssl == nullptr) return platform::socketRecv(connection.socket, buffer, length);
    // Once closed, a link reads as closed every time, as a socket does.
    if (notifiedClose(ssl)) return 0;
    if (closedWithoutNotify(ssl)) return closedWithoutNotifyResult(connection);
    ERR_clear_error();
    const int received = SSL_read(ssl, buffer, length);
    if (received > 0) return received;
    const int error = SSL_get_error(ssl, received);
    switch (error) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE: ERR_clear_error(); return kRecordIncomplete;
        case SSL_ERROR_ZERO_RETURN: ERR_clear_error(); return 0;
        default:
            if (closedWithoutNotify(ssl)) return closedWithoutNotifyResult(connection);
            linkFailed(connection);
            return XFR_READ_ERROR;
    }
}

int32_t recordSend(Connection& connection, const void* data, int32_t length) {
    SSL* ssl = sslOf(connection);
    if (ssl == nullptr) return platform::socketSend(connection.socket, data, length);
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
    linkFailed(connection);
    return XFR_WRITE_ERROR;
}

bool recordLinked(const Connection& connection) { return sslOf(connection) != nullptr; }

bool recordBroken(const Connection& connection) { return connection.link.broken != 0; }

void endTls(ChannelRecord& record, SocketKind kind) {
    TlsChannel& tls = tlsOf(record);
    if (kind == SocketKind::Data) {
        freeLink(record.data, true);
        return;
    }
    if (kind != SocketKind::Control) return;
    freeLink(record.data, true);
    freeLink(record.control, true);
    SSL_CTX_free(static_cast<SSL_CTX*>(tls.context));
    tls.context = nullptr;
    tls.controlUp = 0;
    tls.version = 0;
    tls.versionText[0] = '\0';
    tls.cipher[0] = '\0';
}

void dropDataTls(ChannelRecord& record) { freeLink(record.data, false); }

int32_t closeDataTls(ChannelRecord& record) {
    TlsChannel& tls = tlsOf(record);
    Connection& data = record.data;
    SSL* ssl = sslOf(data);
    if (ssl == nullptr) return 1;
    if ((SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) == 0) {
        if (!sendCloseNotify(data)) return 1;
        tls.closeDeadline = platform::tickCount() + kCloseWait;
    }
    char scratch[512];
    for (int pass = 0; pass < kHandshakePasses; ++pass) {
        if (linkClosed(ssl) || recordBroken(data)) return 1;
        if (deadlineReached(platform::tickCount(), tls.closeDeadline)) return 1;
        if (SSL_has_pending(ssl) == 0 && pollSocket(data.socket, kPollReadable) != 1) return 0;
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
    return recordLinked(record.control) && tlsOf(record).controlUp == 0;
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
    if (!makeLink(record, record.control)) {
        setQueuedFailure(record, "no TLS link");
        endTls(record, SocketKind::Control);
        return XFR_TLS_SETUP;
    }
    SSL_set_connect_state(sslOf(record.control));
    return 1;
}

int32_t startDataTls(ChannelRecord& record) {
    freeLink(record.data, false);
    if (!recordLinked(record.control)) return XFR_TLS_HANDSHAKE;
    if (!makeLink(record, record.data)) {
        setQueuedFailure(record, "no TLS link");
        return XFR_TLS_SETUP;
    }
    SSL* ssl = sslOf(record.data);
    // The control connection's latest session: servers that insist on reuse
    // take a data connection only from the client that logged in.
    if (SSL_SESSION* session = SSL_get1_session(sslOf(record.control))) {
        SSL_set_session(ssl, session);
        SSL_SESSION_free(session);
    }
    SSL_set_connect_state(ssl);
    return 1;
}

int32_t stepTls(ChannelRecord& record, Connection& connection) {
    TlsChannel& tls = tlsOf(record);
    SSL* ssl = sslOf(connection);
    if (ssl == nullptr) return XFR_TLS_HANDSHAKE;
    const SocketKind kind = &connection == &record.data ? SocketKind::Data : SocketKind::Control;
    const platform::SocketHandle socket = connection.socket;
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
