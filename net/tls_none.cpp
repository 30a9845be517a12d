// The TLS record layer of a build without TLS (-DXFR_TLS=OFF, and the
// Windows DLL for now): every connection is plain, and nothing starts TLS.
#include "net/tls.h"
#include "xfr32.h"

namespace xfr {

bool tlsBuilt() { return false; }

bool recordPending(const Connection&) { return false; }

int32_t recordReceive(Connection& connection, void* buffer, int32_t length) {
    return platform::socketRecv(connection.socket, buffer, length);
}

int32_t recordSend(Connection& connection, const void* data, int32_t length) {
    return platform::socketSend(connection.socket, data, length);
}

bool recordBroken(const Connection&) { return false; }

bool recordLinked(const Connection&) { return false; }

void endTls(ChannelRecord&, SocketKind) {}

void dropDataTls(ChannelRecord&) {}

int32_t closeDataTls(ChannelRecord&) { return 1; }

bool controlHandshakeUnfinished(const ChannelRecord&) { return false; }

int32_t startControlTls(ChannelRecord&) { return XFR_TLS_NOT_BUILT; }
int32_t startDataTls(ChannelRecord&) { return XFR_TLS_NOT_BUILT; }
int32_t stepTls(ChannelRecord&, Connection&) { return XFR_TLS_NOT_BUILT; }

}  // namespace xfr
