// Sending on the data connection of an upload, and ending an upload that
// must not pass for complete.
#include "net/data_io.h"

#include "core/log.h"
#include "net/control_io.h"
#include "net/sockets.h"
#include "net/tls.h"
#include "xfr32.h"

namespace xfr {

int32_t sendDataBlock(platform::SocketHandle socket, const char* block, int32_t length) {
    int32_t sent = 0;
    while (sent < length) {
        const int32_t result = recordSend(socket, block + sent, length - sent);
        traceFormat("send(%d):%d\r\n", static_cast<int>(socket), static_cast<int>(result));
        if (result <= 0) {
            if (sent == 0) return sendCommand(socket, block, length);
            // A send that moves nothing must not pass for success.
            return result < 0 ? result : XFR_SOCKET_CLOSED;
        }
        sent += result < length - sent ? result : length - sent;
    }
    return length;
}

void abortTransfer(ChannelRecord& record, uint32_t pause) {
    if (record.dataSocket != 0) {
        logFormat(record, "Resetting data socket %d\r\n", static_cast<int>(record.dataSocket));
        platform::socketResetOnClose(record.dataSocket);
    }
    closeTransfer(record, pause);
}

}  // namespace xfr
