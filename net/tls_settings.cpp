// The TLS parameters of a channel: its settings and the session's status.
#include <cstring>

#include "net/tls.h"
#include "xfr32.h"

namespace xfr {
namespace {

// A path that does not fit is refused rather than cut.
int32_t setPath(char* field, const char* text) {
    const size_t length = std::strlen(text);
    // The terminator needs a byte too: 255 characters fit, 256 are refused, and the field then
    // keeps its former path.
    if (length >= kTlsPathSize) return XFR_CANNOT_COMPLY;
    // The extra byte is the terminator, so empty text clears the setting; makeContext tests the
    // first character to see whether a path is set.
    std::memcpy(field, text, length + 1);
    return 1;
}

}  // namespace

// Success returns the accepted value, so 0 is a valid answer. A refused value changes nothing.
// Verification and minimum version are read when makeContext runs, so a change reaches the next
// control link, not the current one; acceptUnclosed is read when a data connection ends.
int32_t setTlsInteger(ChannelRecord& record, int32_t code, int32_t value) {
    // Turning TLS off needs no TLS: a caller may always ask for it.
    if (!tlsBuilt()) return code == XFR_SET_TLS_MODE && value == XFR_TLS_OFF ? 0 : XFR_TLS_NOT_BUILT;
    TlsChannel& tls = tlsOf(record);
    switch (code) {
        case XFR_SET_TLS_MODE:
            // Checked before the cast to one byte, which would turn 256 into 0.
            if (value < XFR_TLS_OFF || value > XFR_TLS_IMPLICIT) return XFR_CANNOT_COMPLY;
            tls.mode = static_cast<uint8_t>(value);
            return value;
        case XFR_SET_TLS_DATA_PROTECTION:
            if (value != 0 && value != 1) return XFR_CANNOT_COMPLY;
            // Stored inverted, so that a zero-filled record means protected data: value 1 stores
            // 0.
            tls.clearData = value == 0 ? 1 : 0;
            return value;
        case XFR_SET_TLS_VERIFY:
            if (value != 0 && value != 1) return XFR_CANNOT_COMPLY;
            tls.noVerify = value == 0 ? 1 : 0;
            return value;
        case XFR_SET_TLS_MIN_VERSION:
            if (value != 12 && value != 13) return XFR_CANNOT_COMPLY;
            tls.minVersion = static_cast<uint8_t>(value);
            return value;
        case XFR_SET_TLS_ACCEPT_UNCLOSED:
            if (value != 0 && value != 1) return XFR_CANNOT_COMPLY;
            tls.acceptUnclosed = static_cast<uint8_t>(value);
            return value;
        default: return XFR_SOCKET_CLOSED;
    }
}

int32_t setTlsString(ChannelRecord& record, int32_t code, const char* text) {
    if (!tlsBuilt()) return XFR_TLS_NOT_BUILT;
    TlsChannel& tls = tlsOf(record);
    // Null acts as empty text and clears the path.
    const char* value = text != nullptr ? text : "";
    switch (code) {
        case XFR_SET_TLS_CA_FILE: return setPath(tls.caFile, value);
        case XFR_SET_TLS_CA_DIR: return setPath(tls.caDir, value);
        case XFR_SET_TLS_CLIENT_CERT: return setPath(tls.certFile, value);
        case XFR_SET_TLS_CLIENT_KEY: return setPath(tls.keyFile, value);
        default: return XFR_SOCKET_CLOSED;
    }
}

int32_t getTlsInteger(const ChannelRecord& record, int32_t code) {
    if (!tlsBuilt()) return XFR_TLS_NOT_BUILT;
    const TlsChannel& tls = tlsOf(record);
    switch (code) {
        case XFR_GET_TLS_PROTECTED:
            // stepTls sets controlUp once the control handshake completes and endTls clears it, so
            // a handshake under way reads as unprotected.
            if (tls.controlUp == 0) return 0;
            return record.session.dataProtection == 2 ? 3 : 1;
        case XFR_GET_TLS_VERSION: return tls.controlUp != 0 ? tls.version : 0;
        default: return XFR_SOCKET_CLOSED;
    }
}

int32_t getTlsString(const ChannelRecord& record, int32_t code, char* buffer, int32_t length) {
    if (!tlsBuilt()) {
        copyAtMost(buffer, length, "");
        return XFR_TLS_NOT_BUILT;
    }
    const TlsChannel& tls = tlsOf(record);
    switch (code) {
        case XFR_GET_TLS_VERSION_TEXT: return copyAtMost(buffer, length, tls.controlUp ? tls.versionText : "");
        case XFR_GET_TLS_CIPHER: return copyAtMost(buffer, length, tls.controlUp ? tls.cipher : "");
        // Not tied to controlUp: after a failed handshake the reason must still be readable.
        // endTls keeps it; startControlTls clears it.
        case XFR_GET_TLS_FAILURE: return copyAtMost(buffer, length, tls.failure);
        default: return XFR_SOCKET_CLOSED;
    }
}

}  // namespace xfr
