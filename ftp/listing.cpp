// Placeholder states: replaced by the real operation.
#include "ftp/driver.h"
#include "ftp/states.h"

namespace xfr {

int32_t stateListChooseData(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateListSendCommand(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateListReply(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateListReceive(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateListEndOfData(ChannelRecord& record) { return errorExit(record, 0, -6); }

}  // namespace xfr
