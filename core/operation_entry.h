// The opening of every exported function that works on a channel: find the
// channel's record (or return why there is none), write the function's entry
// line in the log where it has one, then run the function's body on the
// record.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "core/channel.h"
#include "core/log.h"

namespace xfr {

// body(record) on the channel's record; without a channel (not attached, out
// of range) body does not run and the reason is the result.
template <typename Body>
int32_t withChannel(int32_t channel, Body&& body) {
    static_assert(std::is_same_v<std::invoke_result_t<Body&, ChannelRecord&>, int32_t>,
                  "the body gives the exported function's int32_t result");
    int32_t result = 0;
    ChannelRecord* record = lookupChannel(channel, &result);
    return record != nullptr ? body(*record) : result;
}

// As withChannel, with the entry line ("*** xfrName\r\n") written first.
template <typename Body>
int32_t withOperation(int32_t channel, const char* logTag, Body&& body) {
    return withChannel(channel, [&](ChannelRecord& record) {
        logText(record, logTag);
        return body(record);
    });
}

}  // namespace xfr
