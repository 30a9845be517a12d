// The S/KEY challenge reader and the response computation.
//
// The challenge (otpAnswerChallenge) against a reference parse written from
// its documented steps: "otp-md5" (any case) from the fifth character on
// with one character behind it, the first run of digits, a refusal (-18)
// above 99999, the seed up to a blank, tab or CR, and 0 whenever the line
// ends too early or the seed is empty or longer than 16 characters. The
// response wait is 2 ms, so a long computation gives up (-22) instead of
// holding the fuzzer.
//
// The computation (otpCompute) by its properties: six dictionary words with
// single blanks and a valid two-bit checksum; the same words for a seed
// written in upper case; and the words of sequence n + 1 decode to the folded
// MD5 of the key that the words of sequence n decode to.
//
// Input: a flag byte (bit 0: the computation, else the challenge; bit 1:
// challenges disabled), then for the challenge the pass phrase up to a zero
// byte and the reply line; for the computation a sequence byte, the seed up
// to a zero byte and the pass phrase.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/log.h"
#include "core/settings.h"
#include "fuzz_support.h"
#include "otp/dictionary.h"
#include "otp/md5.h"
#include "otp/skey.h"
#include "xfr32.h"

namespace {

using xfr::kOtpResponseSize;
using xfr::kTextBufferSize;

constexpr char kFill = '#';
constexpr uint32_t kSequenceLimit = 99999;
constexpr uint32_t kCheckedSequenceMax = 2000;  // words compared up to here

// ---- the six-word encoding, decoded ------------------------------------------------

const std::map<std::string, uint32_t>& wordIndex() {
    static const std::map<std::string, uint32_t> index = [] {
        std::map<std::string, uint32_t> words;
        for (uint32_t i = 0; i < xfr::kOtpWordCount; ++i) words[xfr::otpDictionary[i]] = i;
        return words;
    }();
    return index;
}

// The 64-bit key of a response; fails the run when the response is not six
// dictionary words with single blanks and the right checksum.
uint64_t decodeResponse(const char* response, const std::string& where) {
    const size_t length = strnlen(response, kOtpResponseSize);
    FUZZ_CHECK(length <= 29, where + ": response of " + std::to_string(length) + " characters");
    for (size_t i = length + 1; i < kOtpResponseSize; ++i) {
        FUZZ_CHECK(response[i] == kFill, where + ": byte " + std::to_string(i) + " written behind the response");
    }
    const std::string text(response, length);
    std::vector<uint32_t> indices;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ') {
            const auto found = wordIndex().find(text.substr(start, i - start));
            FUZZ_CHECK(found != wordIndex().end(), where + ": '" + text + "' has a word not in the dictionary");
            indices.push_back(found->second);
            start = i + 1;
        }
    }
    FUZZ_CHECK(indices.size() == 6, where + ": '" + text + "' is not six words");
    uint64_t bits = 0;  // 66 bits would not fit: the key, then the checksum apart
    for (int i = 0; i < 5; ++i) bits = bits << 11 | indices[i];
    const uint64_t key = bits << 9 | indices[5] >> 2;
    uint32_t checksum = 0;
    for (int shift = 0; shift < 64; shift += 2) checksum += static_cast<uint32_t>(key >> shift) & 3;
    FUZZ_CHECK((checksum & 3) == (indices[5] & 3), where + ": '" + text + "' has a wrong checksum");
    return key;
}

uint64_t nextKey(uint64_t key) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(key >> (56 - 8 * i));
    xfr::Md5Context context;
    xfr::md5Init(context);
    xfr::md5Update(context, bytes, sizeof bytes);
    uint8_t digest[xfr::kMd5DigestSize];
    xfr::md5Final(context, digest);
    uint64_t folded = 0;
    for (int i = 0; i < 8; ++i) folded = folded << 8 | static_cast<uint8_t>(digest[i] ^ digest[i + 8]);
    return folded;
}

std::string lowered(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string raised(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

void fuzzCompute(xfrfuzz::Input& input) {
    const uint32_t sequence = input.byte();
    const std::string seed = input.until('\0');
    const std::string passPhrase = input.rest();
    const std::string pass = passPhrase.substr(0, passPhrase.find('\0'));
    const std::string where = "seed '" + xfrfuzz::printable(seed) + "' sequence " + std::to_string(sequence);

    std::vector<char> response(kOtpResponseSize, kFill);
    const int32_t result = xfr::otpCompute(sequence, seed.c_str(), pass.c_str(), response.data());
    const bool refused = seed.empty() || seed.size() > 16 || seed.find(' ') != std::string::npos;
    if (refused) {
        FUZZ_CHECK(result == 0, where + ": answered, should be refused");
        for (char c : response) FUZZ_CHECK(c == kFill, where + ": refused, but written");
        return;
    }
    FUZZ_CHECK(result == 1, where + ": refused, should be answered");
    const uint64_t key = decodeResponse(response.data(), where);

    std::vector<char> other(kOtpResponseSize, kFill);
    FUZZ_CHECK(xfr::otpCompute(sequence, raised(seed).c_str(), pass.c_str(), other.data()) == 1 &&
                   std::string(other.data()) == response.data(),
               where + ": the upper-case seed gives other words");
    std::fill(other.begin(), other.end(), kFill);
    FUZZ_CHECK(xfr::otpCompute(sequence + 1, lowered(seed).c_str(), pass.c_str(), other.data()) == 1, where);
    FUZZ_CHECK(decodeResponse(other.data(), where) == nextKey(key),
               where + ": the next sequence is not one more MD5 step");
}

// ---- the challenge --------------------------------------------------------------

struct Parsed {
    int32_t result;  // 1: answer with sequence and seed
    bool seen;
    uint32_t sequence;
    std::string seed;
};

bool challengeWordAt(const std::string& line, size_t at) {
    static const char kWord[] = "otp-md5";
    for (size_t i = 0; i < 7; ++i) {
        char c = line[at + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kWord[i]) return false;
    }
    return true;
}

Parsed referenceParse(const std::string& line, bool disabled) {
    if (disabled) return {0, false, 0, ""};
    size_t at = 4;
    while (at + 8 <= line.size() && !challengeWordAt(line, at)) ++at;
    if (at + 8 > line.size()) return {0, false, 0, ""};
    at += 8;
    while (at < line.size() && !(line[at] >= '0' && line[at] <= '9')) ++at;
    if (at == line.size()) return {0, true, 0, ""};
    uint64_t sequence = 0;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
        if (sequence <= kSequenceLimit) sequence = sequence * 10 + static_cast<uint64_t>(line[at] - '0');
        ++at;
    }
    if (sequence > kSequenceLimit) return {XFR_SERVER_ERROR, true, 0, ""};
    if (at == line.size()) return {0, true, 0, ""};
    ++at;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const size_t seedStart = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r') ++at;
    const std::string seed = line.substr(seedStart, at - seedStart);
    if (seed.empty() || seed.size() > 16) return {0, true, static_cast<uint32_t>(sequence), seed};
    return {1, true, static_cast<uint32_t>(sequence), seed};
}

struct Channel {
    xfr::ChannelRecord record{};
    std::vector<char> recvText = std::vector<char>(kTextBufferSize);
    std::vector<char> password = std::vector<char>(xfr::kShortTextSize + 1);
    Channel() {
        record.recvText = recvText.data();
        record.password = password.data();
        // The refusal's log line is formatted and written as well.
        xfr::openLog(record, "/dev/null");
        xfr::settings.responseWait.set(2);
    }
};

void fuzzChallenge(xfrfuzz::Input& input, bool disabled) {
    static Channel channel;
    xfr::ChannelRecord& record = channel.record;
    const std::string passPhrase = input.until('\0').substr(0, xfr::kShortTextSize);
    std::string line = input.rest().substr(0, kTextBufferSize);

    std::fill(channel.password.begin(), channel.password.end(), '\0');
    std::copy(passPhrase.begin(), passPhrase.end(), channel.password.begin());
    // The line as the step before left it; the step start cleared its first
    // byte. A line that fills the buffer has no terminator at all.
    std::fill(channel.recvText.begin(), channel.recvText.end(), '\0');
    std::copy(line.begin(), line.end(), channel.recvText.begin());
    channel.recvText[0] = '\0';
    if (!line.empty()) line[0] = '\0';
    const size_t end = line.find('\0', 1);
    const std::string visible = line.substr(0, end == std::string::npos ? line.size() : end);
    const size_t length = visible.empty() ? 1 : visible.size();
    const std::string searched = std::string(channel.recvText.data(), length);

    record.options.otpDisabled = disabled ? 1 : 0;
    record.session.otpChallengeSeen = 0;
    const Parsed expected = referenceParse(searched, disabled);
    std::vector<char> response(kOtpResponseSize, kFill);
    const int32_t result = xfr::otpAnswerChallenge(record, response.data());
    const std::string where = "line '" + xfrfuzz::printable(searched) + "'";

    FUZZ_CHECK((record.session.otpChallengeSeen != 0) == expected.seen, where + ": challenge seen differs");
    if (expected.result != 1) {
        FUZZ_CHECK(result == expected.result, where + ": result " + std::to_string(result) + ", expected " +
                                                  std::to_string(expected.result));
        if (result < 0) {
            for (char c : response) FUZZ_CHECK(c == kFill, where + ": refused, but written");
        }
        return;
    }
    // A long computation may give up within the 2 ms response wait; it is
    // looked at first after 1024 steps.
    if (result == XFR_TIMED_OUT) {
        FUZZ_CHECK(expected.sequence > 1024, where + ": gave up on a short computation");
        for (char c : response) FUZZ_CHECK(c == kFill, where + ": gave up, but written");
        return;
    }
    FUZZ_CHECK(result == 1, where + ": result " + std::to_string(result) + ", expected an answer");
    decodeResponse(response.data(), where);
    if (expected.sequence <= kCheckedSequenceMax) {
        std::vector<char> reference(kOtpResponseSize, kFill);
        FUZZ_CHECK(xfr::otpCompute(expected.sequence, expected.seed.c_str(), passPhrase.c_str(),
                                   reference.data()) == 1,
                   where);
        FUZZ_CHECK(std::string(reference.data()) == response.data(),
                   where + ": answered '" + response.data() + "', expected '" + reference.data() +
                       "' for sequence " + std::to_string(expected.sequence) + " seed '" +
                       xfrfuzz::printable(expected.seed) + "'");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    xfrfuzz::Input input(data, size);
    const uint8_t flags = input.byte();
    if (flags & 1) {
        fuzzCompute(input);
    } else {
        fuzzChallenge(input, (flags & 2) != 0);
    }
    return 0;
}
