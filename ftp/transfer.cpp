// Placeholder states: replaced by the real operation.
#include "ftp/driver.h"
#include "ftp/states.h"

namespace xfr {

int32_t stateGetChooseData(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateGetPrepare(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateGetRestReply(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateGetSendRetr(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateGetRetrReply(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateGetReceive(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateGetEndOfData(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateTransferComplete(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t statePutChooseData(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t statePutSendStore(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t statePutStoreReply(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t statePutSend(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t statePutEndOfData(ChannelRecord& record) { return errorExit(record, 0, -6); }

}  // namespace xfr
