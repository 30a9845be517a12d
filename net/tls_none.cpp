// The TLS record layer of a build without TLS (-DXFR_TLS=OFF, and the
// Windows DLL for now): every connection is plain, and nothing starts TLS.
#include "net/tls.h"
#include "xfr32.h"

namespace xfr {

bool tlsBuilt() { return false; }

bool recordPending(platform::SocketHandle) { return false; }

int32_t recordReceive(platform::SocketHandle socket, void* buffer, int32_t length) {
    return platform::socketRecv(socket, buffer, length);
}

int32_t recordSend(platform::SocketHandle socket, const void* data, int32_t length) {
    return platform::socketSend(socket, data, length);
}

bool recordBroken(platform::SocketHandle) { return false; }

bool recordLinked(platform::SocketHandle) { return false; }

void endTls(ChannelRecord&, SocketKind) {}

void dropDataTls(ChannelRecord&) {}

int32_t closeDataTls(ChannelRecord&) { return 1; }

bool controlHandshakeUnfinished(const ChannelRecord&) { return false; }

int32_t startControlTls(ChannelRecord&) { return XFR_TLS_NOT_BUILT; }
int32_t startDataTls(ChannelRecord&) { return XFR_TLS_NOT_BUILT; }
int32_t stepTls(ChannelRecord&, SocketKind) { return XFR_TLS_NOT_BUILT; }

}  // namespace xfr
