// Ending an upload that must not pass for complete.
#include "net/data_io.h"

#include "core/log.h"
#include "net/sockets.h"
#include "net/tls.h"

namespace xfr {

void abortTransfer(ChannelRecord& record, uint32_t pause) {
    const platform::SocketHandle socket = record.data.socket;
    if (socket != 0) {
        logFormat(record, "Resetting data socket %d\r\n", static_cast<int>(socket));
        platform::socketResetOnClose(socket);
        dropDataTls(record);  // close_notify would say the file ended here
    }
    closeTransfer(record, pause);
}

}  // namespace xfr
