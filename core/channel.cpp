// The channel table, the tracked memory blocks, attach and release.
#include "core/channel.h"

#include <cstring>
#include <new>

#include "core/log.h"
#include "xfr32.h"

namespace xfr {

LibraryState library{};

namespace {

constexpr uint8_t kFrontGuard = 'U';
constexpr uint8_t kRearGuard = 'z';
// The payload follows the front guard directly. The block is obtained with
// this much room in front so that the payload (a ChannelRecord among them)
// is aligned for any type.
constexpr uint32_t kAlignSlack = 15;

constexpr int32_t kSlotOutOfRange = -100;
constexpr int32_t kAllocationFailed = -102;
constexpr int32_t kSlotInUse = -103;
constexpr int32_t kNothingToFree = -104;
constexpr int32_t kSlotDamaged = -105;
constexpr int32_t kGuardDamaged = -106;
constexpr int32_t kSlotSizeSet = -107;

// Blocks 1 to 13 of a channel in the order createChannel obtains them.
struct BlockSpec {
    int block;
    uint32_t size;
    char* ChannelRecord::*field;
};
constexpr BlockSpec kChannelBlocks[] = {
    {1, kTransferBufferSize, &ChannelRecord::transferBuffer},
    {5, kShortTextSize, &ChannelRecord::serverName},
    {6, kShortTextSize, &ChannelRecord::userName},
    {7, kShortTextSize, &ChannelRecord::password},
    {2, kTextBufferSize, &ChannelRecord::sendText},
    {3, kTextBufferSize, &ChannelRecord::recvText},
    {4, kTextBufferSize, &ChannelRecord::replyText},
    {8, kNameBufferSize, &ChannelRecord::fileName},
    {9, kNameBufferSize, &ChannelRecord::fileName2},
    {10, kNameBufferSize, &ChannelRecord::serverDir},
    {11, kNameBufferSize, &ChannelRecord::localDir},
    {12, kNameBufferSize, &ChannelRecord::commandText},
    {13, kTextBufferSize, &ChannelRecord::logText},
};

uint32_t slotOf(int channel, int block) {
    return static_cast<uint32_t>(channel * kBlocksPerChannel + block);
}

// The memory failure line, formatted on the stack: the channel's logText may
// be the block that failed or has gone.
void logBlockError(int channel, const char* what, int block, int32_t code) {
    ChannelRecord* record = library.channelTable[channel];
    if (record == nullptr || record->logFile == 0) {
        return;
    }
    char line[128];
    const int32_t length = platform::formatText(line, sizeof line, "%s: Chan=%d, Index=%d, Code=%d\r\n",
                                                what, channel, block, code);
    logLine(record->logFile, line, static_cast<uint32_t>(length));
}

void* allocateBlock(int channel, int block, uint32_t size) {
    const uint32_t s = slotOf(channel, block);
    int32_t code = 0;
    if (s >= static_cast<uint32_t>(kBlockSlots)) {
        code = kSlotOutOfRange;
    } else if (library.blockTable[s].index != s) {
        code = kSlotDamaged;
    } else if (library.blockTable[s].handle != 0) {
        code = kSlotInUse;
    } else if (library.blockTable[s].size != 0) {
        code = kSlotSizeSet;
    } else {
        const platform::MemoryHandle handle = platform::memoryAlloc(size + 5 + kAlignSlack);
        if (handle == 0) {
            code = kAllocationFailed;
        } else {
            library.blockBytes += size + 5;
            library.blockCount += 1;
            MemoryBlockSlot& slot = library.blockTable[s];
            slot.handle = handle;
            slot.pointer = static_cast<uint8_t*>(platform::memoryLock(handle)) + kAlignSlack;
            slot.size = size + 2;
            slot.pointer[0] = kFrontGuard;
            slot.pointer[size + 3] = kRearGuard;
            return slot.pointer + 1;
        }
    }
    logBlockError(channel, "AllocateMemory Error", block, code);
    return nullptr;
}

int32_t checkBlock(uint32_t s) {
    if (s > static_cast<uint32_t>(kBlockSlots - 1)) {
        return kSlotOutOfRange;
    }
    const MemoryBlockSlot& slot = library.blockTable[s];
    if (slot.index != s) {
        return kSlotDamaged;
    }
    if (slot.handle == 0 || slot.pointer == nullptr || slot.size == 0) {
        return kNothingToFree;
    }
    if (slot.pointer[0] != kFrontGuard || slot.pointer[slot.size + 1] != kRearGuard) {
        return kGuardDamaged;
    }
    return 1;
}

int32_t freeBlock(uint32_t s) {
    if (s >= static_cast<uint32_t>(kBlockSlots)) {
        return kSlotOutOfRange;
    }
    MemoryBlockSlot& slot = library.blockTable[s];
    if (slot.index != s) {
        return kSlotDamaged;
    }
    if (slot.handle == 0) {
        return kNothingToFree;
    }
    if (slot.size == 0) {
        return kSlotSizeSet;
    }
    platform::memoryUnlock(slot.handle);
    platform::memoryFree(slot.handle);
    slot.handle = 0;
    slot.pointer = nullptr;
    library.blockBytes -= slot.size + 3;
    library.blockCount -= 1;
    slot.size = 0;
    return 1;
}

void freeChannelBlocks(int channel, int first, int last) {
    for (int block = first; block <= last; ++block) {
        const int32_t check = checkBlock(slotOf(channel, block));
        if (check == 1) {
            if (block == 0) {
                library.channelTable[channel] = nullptr;
            }
            freeBlock(slotOf(channel, block));
        } else if (check == kSlotDamaged || check == kGuardDamaged) {
            logBlockError(channel, "FreeMemory Error", block, check);
            return;
        }
    }
}

// Ports per channel for N channels: the slices of 16384..32767 do not overlap.
uint32_t portsPerChannel(uint32_t channels) {
    if (channels <= 2) return 8192;
    if (channels <= 8) return 2048;
    return 512;
}

void chooseDataPorts(ChannelRecord& record, uint32_t channels) {
    const uint32_t ports = portsPerChannel(channels);
    record.dataSetup.dataPortLow = static_cast<uint16_t>(16384 + record.channel * ports);
    record.dataSetup.dataPortHigh = static_cast<uint16_t>(record.dataSetup.dataPortLow + ports - 1);
    const uint32_t r = (platform::tickCount() * 314159269u + 453806245u) & 0x7FFF;
    record.dataSetup.dataPort = static_cast<uint16_t>(record.dataSetup.dataPortLow + (r & (ports - 1)));
}

int32_t createChannel(int channel) {
    void* block0 = allocateBlock(channel, 0, sizeof(ChannelRecord));
    if (block0 == nullptr) {
        return XFR_NO_MEMORY;
    }
    auto* record = new (block0) ChannelRecord{};
    library.channelTable[channel] = record;
    record->session.serverPort = 21;
    record->channel = static_cast<uint32_t>(channel);
    record->step.prevState = -2;
    record->step.thisState = -1;
    record->step.awaitWritable = 0;
    record->options.autoCall = 1;
    for (const BlockSpec& entry : kChannelBlocks) {
        void* block = allocateBlock(channel, entry.block, entry.size);
        if (block == nullptr) {
            return XFR_NO_MEMORY;
        }
        record->*entry.field = static_cast<char*>(block);
    }
    record->dataSetup.passive = 0;
    record->session.nonBlockingConnect = 0;
    chooseDataPorts(*record, library.attachedChannels);
    // The record is zero-filled: both queues start empty with no socket.
    platform::currentDirectory(record->localDir, kLocalDirMax);
    appendDirSeparator(record->localDir);
    return 1;
}

// A socket the channel still holds goes with it, counted out as it was
// counted in.
void closeHeldSocket(platform::SocketHandle& socket, std::atomic<int32_t>& open) {
    constexpr platform::SocketHandle kInvalidSocket = 0xFFFFFFFFu;
    if (socket == 0 || socket == kInvalidSocket) return;
    platform::socketClose(socket);
    open.fetch_sub(1);
    socket = 0;
}

}  // namespace

// Whatever a released channel still holds (the data socket of a failed
// transfer, the sockets and file of an operation it abandoned) is closed:
// nothing could reach it once the record is gone.
void closeChannelHandles(ChannelRecord& record) {
    closeHeldSocket(record.data.socket, library.dataSocketsOpen);
    closeHeldSocket(record.dataSetup.listenSocket, library.listenSocketsOpen);
    closeHeldSocket(record.control.socket, library.controlSocketsOpen);
    if (record.transfer.fileHandle != 0) {
        platform::fileClose(record.transfer.fileHandle);
        record.transfer.fileHandle = 0;
    }
}

void releaseChannels(int channels) {
    for (int channel = 0; channel < channels; ++channel) {
        freeChannelBlocks(channel, 1, 13);
        freeChannelBlocks(channel, 0, 0);
    }
}

// Steps of the attach that run under libraryLock.
int32_t attachChannels(int32_t channels) {
    const int32_t startup =
        platform::netStartup(library.socketDescription, sizeof library.socketDescription);
    if (startup != 0) {
        return -startup;
    }
    for (int s = 0; s < kBlockSlots; ++s) {
        library.blockTable[s] = MemoryBlockSlot{0, nullptr, 0, static_cast<uint16_t>(s)};
    }
    // The first local-time read of a process loads the system's time-zone
    // data, from the heap on some systems: done here, no log line later does.
    platform::LocalTime now{};
    platform::localTime(now);
    library.attachedChannels = static_cast<uint16_t>(channels);
    for (int channel = 0; channel < channels; ++channel) {
        if (createChannel(channel) != 1) {
            // A half-made channel must not be usable: the attach fails whole.
            releaseChannels(channel + 1);
            library.attachedChannels = 0;
            platform::netCleanup();
            return XFR_NO_MEMORY;
        }
    }
    return 1;
}

uint32_t appendDirSeparator(char* text) {
    uint32_t length = static_cast<uint32_t>(std::strlen(text));
    if (length > 0 && text[length - 1] != platform::kDirSeparator) {
        text[length++] = platform::kDirSeparator;
        text[length] = '\0';
    }
    return length;
}

int32_t copyAtMost(char* buffer, int32_t maxChars, const char* text) {
    if (maxChars < 0) {
        return 0;
    }
    const size_t available = std::strlen(text);
    const size_t count =
        available < static_cast<size_t>(maxChars) ? available : static_cast<size_t>(maxChars);
    std::memcpy(buffer, text, count);
    buffer[count] = '\0';
    return static_cast<int32_t>(count);
}

ChannelRecord* lookupChannel(int32_t channel, int32_t* result) {
    const int32_t attached = library.attachedChannels;
    if (attached == 0) {
        *result = XFR_NOT_ATTACHED;
        return nullptr;
    }
    if (channel < 0 || channel >= attached) {
        *result = XFR_CHANNEL_RANGE;
        return nullptr;
    }
    *result = 0;
    return library.channelTable[channel];
}

}  // namespace xfr

