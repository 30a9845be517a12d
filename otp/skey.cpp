// S/KEY (RFC 2289, otp-md5) responses to a login challenge.
#include "otp/skey.h"

#include <cstring>

#include "core/log.h"
#include "core/settings.h"
#include "otp/dictionary.h"
#include "otp/md5.h"

namespace xfr {

namespace {

constexpr uint32_t kSeedMax = 16;
constexpr char kChallengeWord[] = "otp-md5";
constexpr uint32_t kChallengeLength = sizeof kChallengeWord - 1;
// The reply code and the character after it come before the search.
constexpr uint32_t kSearchStart = 4;

constexpr size_t kKeySize = 8;
// Hash steps between two looks at the clock.
constexpr uint32_t kStepsPerClockCheck = 1024;
// Digits of a refused sequence number quoted in the log.
constexpr int kLoggedDigitsMax = 20;

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The key and the seed derive from the pass phrase; do not leave them on
// the stack.
void wipe(void* data, size_t size) {
    volatile uint8_t* bytes = static_cast<volatile uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = 0;
    }
}

// MD5 of the input, folded to 64 bits by xor of its two halves.
void hashFolded(Md5Context& context, uint8_t key[kKeySize]) {
    uint8_t digest[kMd5DigestSize];
    md5Final(context, digest);
    for (size_t i = 0; i < kKeySize; ++i) {
        key[i] = static_cast<uint8_t>(digest[i] ^ digest[i + kKeySize]);
    }
    wipe(digest, sizeof digest);
}

// Six words from the 64-bit key and its two-bit checksum: 66 bits cut into
// 11-bit indices from the most significant bit on.
void encodeWords(const uint8_t key[kKeySize], char* response) {
    uint64_t value = 0;
    for (size_t i = 0; i < kKeySize; ++i) {
        value = value << 8 | key[i];
    }
    uint32_t checksum = 0;
    for (int shift = 0; shift < 64; shift += 2) {
        checksum += static_cast<uint32_t>(value >> shift) & 3;
    }
    uint32_t indices[6];
    for (int i = 0; i < 5; ++i) {
        indices[i] = static_cast<uint32_t>(value >> (53 - 11 * i)) & 0x7ff;
    }
    indices[5] = (static_cast<uint32_t>(value & 0x1ff) << 2) | (checksum & 3);

    char* out = response;
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            *out++ = ' ';
        }
        for (const char* letter = otpDictionary[indices[i]]; *letter != '\0'; ++letter) {
            *out++ = *letter;
        }
    }
    *out = '\0';
}

// Length of the reply line in recvText. Only the first byte was cleared by
// the step start, so the line ends at the first zero behind it; without
// one the line ends with the buffer.
uint32_t lineLength(const char* line) {
    uint32_t length = 1;
    while (length < kTextBufferSize && line[length] != '\0') {
        ++length;
    }
    return length;
}

bool matchesChallenge(const char* text) {
    for (uint32_t i = 0; i < kChallengeLength; ++i) {
        if (lowerAscii(text[i]) != kChallengeWord[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

int32_t otpAnswerChallenge(ChannelRecord& record, char* response) {
    if (record.options.otpDisabled != 0 || record.recvText == nullptr) {
        return 0;
    }
    const char* line = record.recvText;
    const uint32_t length = lineLength(line);

    // The word counts only with one more character behind it.
    uint32_t at = kSearchStart;
    while (at + kChallengeLength + 1 <= length && !matchesChallenge(line + at)) {
        ++at;
    }
    if (at + kChallengeLength + 1 > length) {
        return 0;
    }
    record.session.otpChallengeSeen = 1;
    at += kChallengeLength + 1;

    while (at < length && !isDigit(line[at])) {
        ++at;
    }
    if (at == length) {
        return 0;
    }
    // Growth stops past the limit, so no number of digits can wrap it back
    // below.
    const uint32_t digitsStart = at;
    uint32_t sequence = 0;
    while (at < length && isDigit(line[at])) {
        if (sequence <= kOtpSequenceMax) {
            sequence = sequence * 10 + static_cast<uint32_t>(line[at] - '0');
        }
        ++at;
    }
    if (sequence > kOtpSequenceMax) {
        const uint32_t digits = at - digitsStart;
        logFormat(record, "S/KEY sequence %.*s%s refused: above %u\r\n",
                  static_cast<int>(digits < kLoggedDigitsMax ? digits : kLoggedDigitsMax),
                  line + digitsStart, digits > kLoggedDigitsMax ? "..." : "",
                  static_cast<unsigned>(kOtpSequenceMax));
        return kOtpSequenceRefused;
    }
    if (at == length) {
        return 0;
    }
    ++at;  // the character that ends the number
    while (at < length && (line[at] == ' ' || line[at] == '\t')) {
        ++at;
    }

    // A line feed stays part of the seed; only blank, tab and CR end it.
    const uint32_t seedStart = at;
    while (at < length && line[at] != ' ' && line[at] != '\t' && line[at] != '\r') {
        ++at;
    }
    // One character more than the limit is enough for otpCompute to refuse.
    uint32_t seedLength = at - seedStart;
    if (seedLength > kSeedMax + 1) {
        seedLength = kSeedMax + 1;
    }
    char seed[kSeedMax + 2];
    std::memcpy(seed, line + seedStart, seedLength);
    seed[seedLength] = '\0';

    // Bounded like a reply: a computation that outlasts the response wait
    // ends the login.
    const uint32_t limit = settings.responseWait.get();
    const int32_t result = otpCompute(sequence, seed, record.password, response, limit);
    wipe(seed, sizeof seed);
    if (result == kOtpTimedOut) {
        logFormat(record, "S/KEY sequence %u not computed within %u ms\r\n",
                  static_cast<unsigned>(sequence), static_cast<unsigned>(limit));
    }
    return result;
}

int32_t otpCompute(uint32_t sequence, const char* seed, const char* passPhrase, char* response,
                   uint32_t timeLimitMs) {
    if (seed == nullptr || passPhrase == nullptr || response == nullptr) {
        return 0;
    }
    char lowered[kSeedMax];
    uint32_t seedLength = 0;
    for (; seed[seedLength] != '\0'; ++seedLength) {
        if (seedLength == kSeedMax || seed[seedLength] == ' ') {
            wipe(lowered, sizeof lowered);
            return 0;
        }
        lowered[seedLength] = lowerAscii(seed[seedLength]);
    }
    if (seedLength == 0) {
        return 0;
    }

    Md5Context context;
    uint8_t key[kKeySize];
    md5Init(context);
    md5Update(context, lowered, seedLength);
    md5Update(context, passPhrase, std::strlen(passPhrase));
    hashFolded(context, key);
    const uint32_t start = platform::tickCount();
    for (uint32_t step = 0; step < sequence; ++step) {
        const bool clockCheck = step != 0 && step % kStepsPerClockCheck == 0;
        if (clockCheck && timeLimitMs != kOtpNoTimeLimit &&
            platform::tickCount() - start >= timeLimitMs) {
            wipe(key, sizeof key);
            wipe(lowered, sizeof lowered);
            return kOtpTimedOut;
        }
        md5Init(context);
        md5Update(context, key, sizeof key);
        hashFolded(context, key);
    }
    encodeWords(key, response);

    wipe(key, sizeof key);
    wipe(lowered, sizeof lowered);
    return 1;
}

}  // namespace xfr
