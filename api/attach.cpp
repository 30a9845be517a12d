// xfrAttach and xfrRelease: the library's channels made and given back.
// Release sits above the layers because it ends what each of them holds.
#include <cstdint>

#include "core/channel.h"
#include "net/tls.h"
#include "platform/platform.h"
#include "xfr32.h"

using namespace xfr;

extern "C" int32_t XFR_CALL xfrAttach(int32_t channels, int32_t /*reserved*/) {
    if (library.attachedChannels != 0) {
        return XFR_ALREADY_ATTACHED;
    }
    if (channels < 0 || channels > kMaxChannels) {
        return XFR_CHANNEL_RANGE;
    }
    library.libraryLock.create();
    int32_t result = 1;
    {
        LibraryLockGuard guard;
        result = attachChannels(channels);
    }
    // A failed attach, or one of no channels, leaves the library not attached:
    // nothing of it stays in use.
    if (result != 1 || channels == 0) {
        if (result == 1) platform::netCleanup();
        library.libraryLock.destroy();
    }
    return result;
}

extern "C" int32_t XFR_CALL xfrRelease(void) {
    if (library.attachedChannels == 0) {
        return 1;
    }
    {
        LibraryLockGuard guard;
        for (int channel = 0; channel < library.attachedChannels; ++channel) {
            ChannelRecord* record = library.channelTable[channel];
            if (record == nullptr) continue;
            // A protected session still open gives its TLS objects back
            // before its sockets close.
            endTls(*record, SocketKind::Control);
            closeChannelHandles(*record);
        }
        platform::netCleanup();
        releaseChannels(library.attachedChannels);
        library.attachedChannels = 0;
    }
    library.libraryLock.destroy();
    return 1;
}
