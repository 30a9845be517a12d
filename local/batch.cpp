// Batch transfers: every server or local file whose name matches a pattern.
#include <cstring>

#include "core/log.h"
#include "core/settings.h"
#include "core/operation_entry.h"
#include "xfr32.h"

namespace xfr {
namespace {

constexpr int32_t kNameSize = 255;  // names are handed on with at most 254 characters

// The batch runs its listing and transfers to their ends whatever AUTO_CALL
// says: with it off, the channel is switched on for the call and back after.
class AutoCallOn {
public:
    explicit AutoCallOn(ChannelRecord& record) : record_(record), saved_(record.options.autoCall) {
        record_.options.autoCall = 1;
    }
    ~AutoCallOn() { record_.options.autoCall = saved_; }
    AutoCallOn(const AutoCallOn&) = delete;
    AutoCallOn& operator=(const AutoCallOn&) = delete;

private:
    ChannelRecord& record_;
    uint8_t saved_;
};

// The local name a download of `name` writes: the part behind the name
// separator when there is one and it is not empty, else the whole name.
const char* localPartOf(const char* name) {
    const char separator = static_cast<char>(settings.nameSeparator.get());
    const char* at = separator != '\0' ? std::strchr(name, separator) : nullptr;
    return at != nullptr && at[1] != '\0' ? at + 1 : name;
}

// Names come from the server: one that would put the local file anywhere but
// in the channel's local directory is not downloaded. A path separator of
// either platform, "." or "..", and ':' (a drive or a stream on Windows)
// count as unsafe.
bool isSafeLocalName(const char* name) {
    const char* local = localPartOf(name);
    if (std::strcmp(local, ".") == 0 || std::strcmp(local, "..") == 0) {
        return false;
    }
    return std::strpbrk(local, "/\\:") == nullptr;
}

// A zero byte in a server's listing would end the text there and with it the
// batch. Each one is replaced by this (ASCII SUB, "substitute"), and a name
// that holds it is skipped: it is no name the server could be asked for.
constexpr char kZeroByteMark = '\x1A';

void markZeroBytes(char* text, int32_t length) {
    for (int32_t i = 0; i < length; ++i) {
        if (text[i] == '\0') text[i] = kZeroByteMark;
    }
}

using ListFunction = int32_t (*)(ChannelRecord&, char*, int32_t);
using TransferFunction = int32_t(XFR_CALL*)(int32_t, const char*);

struct BatchKind {
    const char* entryLine;
    const char* itemFormat;
    ListFunction list;
    TransferFunction transfer;
    bool namesFromServer;
};

int32_t listServerNames(ChannelRecord& record, char* buffer, int32_t size) {
    return xfrGetList(static_cast<int32_t>(record.channel), XFR_LIST_NAMES, buffer, size);
}

int32_t listLocalNames(ChannelRecord& record, char* buffer, int32_t size) {
    return xfrGetLocalFList(static_cast<int32_t>(record.channel), buffer, size);
}

constexpr BatchKind kDownload{"*** xfrGetDirFiles\r\n", "Downloading file '%s'\r\n", &listServerNames,
                              &xfrGetFile, true};
constexpr BatchKind kUpload{"*** xfrPutDirFiles\r\n", "Uploading file '%s'\r\n", &listLocalNames,
                            &xfrPutFile, false};

int32_t runBatch(const BatchKind& kind, int32_t channel, const char* pattern, char* buffer,
                 int32_t bufferSize, int32_t caseFlag) {
    return withOperation(channel, kind.entryLine, [&](ChannelRecord& record) -> int32_t {
        if (buffer == nullptr || pattern == nullptr) {
            return XFR_BUFFER_SMALL;
        }
        AutoCallOn autoCall(record);
        const int32_t listed = kind.list(record, buffer, bufferSize);
        if (listed <= 0) {
            return listed;
        }
        if (kind.namesFromServer) {
            // The listing's length never passes the buffer's; the byte behind it
            // is its terminator.
            markZeroBytes(buffer, listed < bufferSize ? listed : bufferSize - 1);
        }
        int32_t count = 0;
        int32_t offset = 0;
        do {
            char name[kNameSize];
            offset = xfrMatchFile(buffer, offset, name, kNameSize, pattern, caseFlag);
            if (name[0] == '\0') {
                break;
            }
            if (kind.namesFromServer && std::strchr(name, kZeroByteMark) != nullptr) {
                logText(record, "Skipping a name with a zero byte\r\n");
                continue;
            }
            if (kind.namesFromServer && !isSafeLocalName(name)) {
                logFormat(record, "Skipping unsafe name '%s'\r\n", name);
                continue;
            }
            logFormat(record, kind.itemFormat, name);
            const int32_t transferred = kind.transfer(channel, name);
            if (transferred < 0) {
                return transferred;
            }
            ++count;
        } while (offset != 0);
        return count;
    });
}

}  // namespace
}  // namespace xfr

using namespace xfr;

extern "C" int32_t XFR_CALL xfrGetDirFiles(int32_t channel, const char* pattern, char* buffer,
                                           int32_t bufferSize, int32_t caseFlag) {
    return runBatch(kDownload, channel, pattern, buffer, bufferSize, caseFlag);
}

extern "C" int32_t XFR_CALL xfrPutDirFiles(int32_t channel, const char* pattern, char* buffer,
                                           int32_t bufferSize, int32_t caseFlag) {
    return runBatch(kUpload, channel, pattern, buffer, bufferSize, caseFlag);
}
