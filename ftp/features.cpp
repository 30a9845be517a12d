// FEAT after the login, and OPTS UTF8 ON where the server lists UTF8. Neither
// reply can fail the login: a refusal leaves the features unknown (0), and
// the session goes on as without them.
#include "ftp/features.h"

#include <cstring>

#include "core/log.h"
#include "ftp/driver.h"
#include "ftp/states.h"
#include "net/control_io.h"
#include "net/replies.h"
#include "xfr32.h"

namespace xfr {
namespace {

constexpr int32_t kFeatureListCode = 211;

struct NamedFeature {
    const char* name;
    uint32_t bit;
};

// Features named by one word. MLSD counts as MLST: a server that lists it
// alone answers MLSD all the same.
constexpr NamedFeature kOneWordFeatures[] = {
    {"EPSV", XFR_FEATURE_EPSV}, {"EPRT", XFR_FEATURE_EPRT}, {"MLST", XFR_FEATURE_MLST},
    {"MLSD", XFR_FEATURE_MLST}, {"UTF8", XFR_FEATURE_UTF8}, {"SIZE", XFR_FEATURE_SIZE},
    {"MDTM", XFR_FEATURE_MDTM}, {"MFMT", XFR_FEATURE_MFMT},
};

// The names in the log, in the order of the bits.
constexpr NamedFeature kLoggedNames[] = {
    {"EPSV", XFR_FEATURE_EPSV}, {"EPRT", XFR_FEATURE_EPRT}, {"MLST", XFR_FEATURE_MLST},
    {"UTF8", XFR_FEATURE_UTF8}, {"SIZE", XFR_FEATURE_SIZE}, {"MDTM", XFR_FEATURE_MDTM},
    {"REST STREAM", XFR_FEATURE_REST_STREAM}, {"AUTH TLS", XFR_FEATURE_AUTH_TLS}, {"MFMT", XFR_FEATURE_MFMT},
};

bool isFeatureBlank(char c) { return c == ' ' || c == '\t'; }
bool isCodeDigit(char c) { return c >= '0' && c <= '9'; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether the n characters at text are word, in any case.
bool sameWord(const char* text, size_t n, const char* word) {
    if (std::strlen(word) != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (upper(text[i]) != word[i]) return false;
    }
    return true;
}

// A word of [at, end): up to the next blank; at moves behind the blanks after it.
struct Word {
    const char* start;
    size_t length;
};
Word nextWord(const char*& at, const char* end) {
    while (at < end && isFeatureBlank(*at)) ++at;
    const char* start = at;
    while (at < end && !isFeatureBlank(*at)) ++at;
    return {start, static_cast<size_t>(at - start)};
}

// "AUTH TLS", also among other mechanisms: "AUTH SSL TLS", "AUTH TLS;TLS-C;SSL".
bool offersTls(const char* at, const char* end) {
    while (at < end) {
        while (at < end && (isFeatureBlank(*at) || *at == ';' || *at == ',')) ++at;
        const char* start = at;
        while (at < end && !isFeatureBlank(*at) && *at != ';' && *at != ',') ++at;
        if (sameWord(start, static_cast<size_t>(at - start), "TLS")) return true;
    }
    return false;
}

// The bit of one feature line (its line end taken off), 0 for anything else.
uint32_t featureOfLine(const char* line, const char* end) {
    const char* at = line;
    while (at < end && isFeatureBlank(*at)) ++at;
    // A server that opens every line with the code: "211-MDTM".
    if (end - at >= 4 && isCodeDigit(at[0]) && isCodeDigit(at[1]) && isCodeDigit(at[2]) && at[3] == '-') at += 4;
    const Word keyword = nextWord(at, end);
    if (sameWord(keyword.start, keyword.length, "REST")) {
        const Word argument = nextWord(at, end);
        return sameWord(argument.start, argument.length, "STREAM") ? XFR_FEATURE_REST_STREAM : 0;
    }
    if (sameWord(keyword.start, keyword.length, "AUTH")) return offersTls(at, end) ? XFR_FEATURE_AUTH_TLS : 0;
    for (const NamedFeature& feature : kOneWordFeatures) {
        if (sameWord(keyword.start, keyword.length, feature.name)) return feature.bit;
    }
    return 0;
}

// The final line of a reply: a code and a space, or a code alone.
bool finalShape(const char* line, const char* end) {
    if (end - line < 3 || !isCodeDigit(line[0]) || !isCodeDigit(line[1]) || !isCodeDigit(line[2])) return false;
    return end - line == 3 || line[3] == ' ';
}

bool utf8Wanted(const ChannelRecord& record) {
    return record.options.utf8Names != 0 && (record.session.features & XFR_FEATURE_UTF8) != 0;
}

// Reads the reply to FEAT or OPTS: the reply read (kReplyRead), an error
// reply included, which is the state's to judge; a close or a reply that did
// not come ends the operation as for any command.
int32_t readOptionalReply(ChannelRecord& record) {
    if (const int32_t queued = awaitReplyQueued(record); queued != kReplyRead) {
        return queued;
    }
    const int32_t reply = readReply(record);
    if (reply == kNoReply) {
        return controlConnectionLost(record);
    }
    if (reply < 0 && reply != XFR_SERVER_ERROR) {
        return errorExit(record, 0, reply);
    }
    return kReplyRead;
}

void keepFeaturesText(ChannelRecord& record) {
    const size_t length = std::strlen(record.replyText);
    const size_t kept = length < kFeaturesTextSize - 1 ? length : kFeaturesTextSize - 1;
    std::memcpy(record.session.featuresText, record.replyText, kept);
    record.session.featuresText[kept] = '\0';
}

}  // namespace

bool featuresWanted(const ChannelRecord& record) {
    return record.options.readFeatures != 0 || record.options.machineListing != 0 || record.options.utf8Names != 0;
}

uint32_t parseFeatures(int32_t replyCode, const char* text, uint32_t length) {
    if (replyCode != kFeatureListCode) return 0;
    uint32_t features = XFR_FEATURE_KNOWN;
    if (text == nullptr) return features;
    const char* const end = text + strnlen(text, length);
    bool first = true;
    for (const char* line = text; line < end;) {
        const char* lf = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        if (lf == nullptr) break;  // no line end: the tail of a cut reply
        const char* lineEnd = lf > line && lf[-1] == '\r' ? lf - 1 : lf;
        // The opening line ("211-Features:") names no feature, nor does the final one.
        const bool opening = first && isCodeDigit(*line);
        if (!opening && !finalShape(line, lineEnd)) features |= featureOfLine(line, lineEnd);
        first = false;
        line = lf + 1;
    }
    return features;
}

void formatFeatureNames(uint32_t features, char* out, uint32_t size) {
    if (size == 0) return;
    uint32_t used = 0;
    out[0] = '\0';
    for (const NamedFeature& feature : kLoggedNames) {
        if ((features & feature.bit) == 0) continue;
        const uint32_t length = static_cast<uint32_t>(std::strlen(feature.name));
        const uint32_t separator = used == 0 ? 0 : 1;
        if (used + separator + length + 1 > size) break;
        if (separator != 0) out[used++] = ' ';
        std::memcpy(out + used, feature.name, length);
        used += length;
        out[used] = '\0';
    }
}

// FEAT, once the login is done.
int32_t stateSendFeat(ChannelRecord& record) {
    return commandSent(record, sendControl(record, "FEAT\r\n"), State::FeatReply);
}

// The features the reply lists; a refusal leaves them unknown and the login
// stands.
int32_t stateFeatReply(ChannelRecord& record) {
    if (const int32_t read = readOptionalReply(record); read != kReplyRead) {
        return read;
    }
    keepFeaturesText(record);
    const int32_t code = record.replies.replyCode;
    record.session.features = parseFeatures(code, record.replyText, kTextBufferSize);
    if ((record.session.features & XFR_FEATURE_KNOWN) == 0) {
        logFormat(record, "FEAT answered %d: no features known\r\n", static_cast<int>(code));
    } else {
        char names[96];
        formatFeatureNames(record.session.features, names, sizeof names);
        logFormat(record, "Features: %s\r\n", names[0] != '\0' ? names : "none listed");
    }
    goTo(record, utf8Wanted(record) ? State::SendOptsUtf8 : State::Idle);
    return kStepGoesOn;
}

// OPTS UTF8 ON, where FEAT listed UTF8 and XFR_SET_UTF8 asks for it.
int32_t stateSendOptsUtf8(ChannelRecord& record) {
    return commandSent(record, sendControl(record, "OPTS UTF8 ON\r\n"), State::OptsReply);
}

// Names pass byte for byte either way: a refusal is only logged.
int32_t stateOptsReply(ChannelRecord& record) {
    if (const int32_t read = readOptionalReply(record); read != kReplyRead) {
        return read;
    }
    const int32_t code = record.replies.replyCode;
    if (code < 200 || code > 299) {
        logFormat(record, "OPTS UTF8 ON answered %d: names go as bytes all the same\r\n", static_cast<int>(code));
    }
    goTo(record, State::Idle);
    return kStepGoesOn;
}

}  // namespace xfr
