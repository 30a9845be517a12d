// Making the data connection of a transfer or listing.
#pragma once

#include <cstdint>

#include "core/channel.h"
#include "ftp/states.h"

namespace xfr {

// Enters the data-connection states: the operation resumes in `resume`
// once the connection exists (passive) or PORT was accepted (active).
void beginDataConnection(ChannelRecord& record, State resume);
// The data-connection states (or the data handshake) are done: the operation
// goes on at the state it asked for in resumeState.
void resumeOperation(ChannelRecord& record);
// Whether the channel's transfers are pipelined (XFR_SET_PIPELINE): passive,
// plain data (a TLS handshake needs its connection first), not classic timing.
bool pipelined(const ChannelRecord& record);
// PASV or PORT, by the channel's mode; the resume state stays as it was set.
void chooseDataConnection(ChannelRecord& record);
// Active mode, once the transfer command has gone out: the server's
// connection is accepted, then the operation resumes in `resume`.
void awaitDataAccept(ChannelRecord& record, State resume);
// Passive: creates the data socket and connects it to the server; 1 or a
// negative code.
int32_t connectData(ChannelRecord& record);
// Active: creates, binds and opens the listening socket; 1 or a negative code.
int32_t openListener(ChannelRecord& record);
// The port of an EPSV reply ("229 ... (|||6446|)"): 1 to 65535, or 0 when
// the reply is malformed (no parenthesis, delimiters that differ or are
// digits, no digits, more than five, a port of 0 or above 65535).
uint16_t extendedPassivePort(const char* text);

}  // namespace xfr
