// Sending on the data connection of an upload, and ending an upload that
// must not pass for complete.
#include "net/data_io.h"

#include "core/log.h"
#include "net/control_io.h"
#include "net/sockets.h"
#include "net/tls.h"

namespace xfr {

int32_t sendDataBlock(platform::SocketHandle socket, const char* block, int32_t length) {
    int32_t sent = 0;
    const int32_t result = sendPieces(socket, block, length, sent, YieldBetweenSends::kNo);
    return result < 0 && sent == 0 ? sendCommand(socket, block, length) : result;
}

void abortTransfer(ChannelRecord& record, uint32_t pause) {
    if (record.dataSocket != 0) {
        logFormat(record, "Resetting data socket %d\r\n", static_cast<int>(record.dataSocket));
        platform::socketResetOnClose(record.dataSocket);
        dropDataTls(record);  // close_notify would say the file ended here
    }
    closeTransfer(record, pause);
}

}  // namespace xfr
