// S/KEY responses: the RFC 2289 MD5 vectors, further vectors computed with
// Python's hashlib, and the reading of the challenge from the USER reply.
#include "otp/skey.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "core/log.h"
#include "otp/dictionary.h"
#include "support/library_test_support.h"

namespace xfr {
namespace {

// Fills a response buffer before each checked call. Responses consist of capital letters, blanks
// and a terminator, so a byte that no longer holds '#' was written by the code under test.
constexpr char kFill = '#';

// One expected response. The rows are filled by position with the pass phrase first, whereas
// otpCompute takes the sequence, then the seed, then the pass phrase; two of these are plain
// strings, so the compiler would not notice a swap.
struct Vector {
    const char* passPhrase;
    const char* seed;
    uint32_t sequence;
    const char* words;
};

// RFC 2289, appendix C, MD5.
const Vector kRfcVectors[] = {
    {"This is a test.", "TeSt", 0, "INCH SEA ANNE LONG AHEM TOUR"},
    {"This is a test.", "TeSt", 1, "EASE OIL FUM CURE AWRY AVIS"},
    {"This is a test.", "TeSt", 99, "BAIL TUFT BITS GANG CHEF THY"},
    {"AbCdEfGhIjK", "alpha1", 0, "FULL PEW DOWN ONCE MORT ARC"},
    {"AbCdEfGhIjK", "alpha1", 1, "FACT HOOF AT FIST SITE KENT"},
    {"AbCdEfGhIjK", "alpha1", 99, "BODE HOP JAKE STOW JUT RAP"},
    {"OTP's are good", "correct", 0, "ULAN NEW ARMY FUSE SUIT EYED"},
    {"OTP's are good", "correct", 1, "SKIM CULT LOB SLAM POE HOWL"},
    {"OTP's are good", "correct", 99, "LONG IVY JULY AJAR BOND LEE"},
};

// Computed with hashlib.md5 and the RFC's fold and six-word encoding.
const Vector kMoreVectors[] = {
    {"This is a test.", "abcdefghijklmnop", 5, "SEE TROT TWIG USE DUAL HUGH"},  // 16 characters
    {"This is a test.", "ABCDEFGHIJKLMNOP", 5, "SEE TROT TWIG USE DUAL HUGH"},
    // 16 + 64 bytes of input: the padding needs a second block.
    {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "abcdefghijklmnop", 1,
     "BURT DANA PAL SAFE GIN HANG"},
    {"", "alpha1", 3, "HULK EEL FOG DEAD GREW CALM"},
    {"AbCdEfGhIjK", "alpha1", 1000, "RANK LUST LOIS LONE COMB COVE"},
    {"This is a test.", "TeSt\n", 99, "RUNS ONES NINA WALT ONLY RUNG"},
    // Only A to Z are lowered: '[' and '{', '@' and '`', 0xC4 and 0xE4 differ
    // by the case bit but stay as they are.
    {"This is a test.", "a[", 0, "LINK NEIL APE COOK HANG MART"},
    {"This is a test.", "A[", 0, "LINK NEIL APE COOK HANG MART"},
    {"This is a test.", "a{", 0, "APT BOLO ODE OVER LUGE AMRA"},
    {"This is a test.", "S@`", 7, "JOE LEFT CLUE LOUD BELL BUSH"},
    {"This is a test.", "\xC4" "b", 0, "CLAN SCAR GULF SKIM MOON AUG"},
    {"This is a test.", "\xE4" "b", 0, "CAIN CAP BUM CAKE SUNK MEAD"},
};

// Length of a text that may lack its terminator. It never reads at or behind the limit and returns
// the limit itself when no terminator was found, which is how the callers recognise an
// unterminated buffer.
size_t boundedLength(const char* text, size_t limit) {
    size_t length = 0;
    while (length < limit && text[length] != '\0') {
        ++length;
    }
    return length;
}

// Makes control characters and bytes outside ASCII visible in failure messages; the byte 0xC4, for
// example, comes out as \xC4.
std::string printable(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        // The unsigned type matters for the digit lookup below: where char is signed, 0xC4 would
        // be negative and its shifted value would index in front of kDigits.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7f) {
            static const char kDigits[] = "0123456789ABCDEF";
            out += "\\x";
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The response is at most 29 characters and its terminator; nothing behind
// them may be touched.
void expectOnlyResponseWritten(const char* response) {
    const size_t length = boundedLength(response, kOtpResponseSize);
    // Six words of at most four letters and five blanks make 6 * 4 + 5 = 29. An unterminated
    // response has the length kOtpResponseSize and is caught here too.
    ASSERT_LE(length, 29u) << "response: " << printable(response);
    // Starts one behind the terminator, which sits at index length and is a legitimate write.
    for (size_t i = length + 1; i < kOtpResponseSize; ++i) {
        ASSERT_EQ(response[i], kFill) << "byte " << i << " written behind the response \"" << response << '"';
    }
}

// Runs each vector in a freshly filled buffer. The result and the words are checked with EXPECT,
// so one wrong vector does not hide the following ones.
void checkVectors(const Vector* vectors, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const Vector& v = vectors[i];
        char response[kOtpResponseSize];
        std::memset(response, kFill, sizeof response);
        const int32_t result = otpCompute(v.sequence, v.seed, v.passPhrase, response);
        EXPECT_EQ(result, 1) << "pass phrase \"" << v.passPhrase << "\", seed \"" << printable(v.seed)
                             << "\", sequence " << v.sequence;
        EXPECT_STREQ(response, v.words) << "pass phrase \"" << v.passPhrase << "\", seed \""
                                        << printable(v.seed) << "\", sequence " << v.sequence;
        expectOnlyResponseWritten(response);
    }
}

TEST(OtpCompute, Rfc2289Md5Vectors) {
    checkVectors(kRfcVectors, sizeof kRfcVectors / sizeof kRfcVectors[0]);
}

TEST(OtpCompute, HashlibVectors) {
    checkVectors(kMoreVectors, sizeof kMoreVectors / sizeof kMoreVectors[0]);
}

// A refusal returns 0 and leaves the whole buffer alone, not even storing an empty text. The seed
// limit is met from above with 17 characters; the 16-character seeds that are accepted stand among
// the vectors.
TEST(OtpCompute, RefusedSeedOrPassPhraseWritesNothing) {
    const struct {
        const char* seed;
        const char* passPhrase;
    } kCases[] = {
        {"", "This is a test."},
        {"abcdefghijklmnopq", "This is a test."},  // 17 characters
        {"abcdefghijklmnopqrstuvwxyz", "This is a test."},
        {"Te St", "This is a test."},
        {" TeSt", "This is a test."},
        {"TeSt ", "This is a test."},
        {nullptr, "This is a test."},
        {"TeSt", nullptr},
    };
    for (const auto& c : kCases) {
        char response[kOtpResponseSize];
        std::memset(response, kFill, sizeof response);
        EXPECT_EQ(otpCompute(99, c.seed, c.passPhrase, response), 0)
            << "seed \"" << (c.seed ? c.seed : "(null)") << "\", pass phrase \""
            << (c.passPhrase ? c.passPhrase : "(null)") << '"';
        // Checks from byte 0, since after a refusal there is no terminator that could be skipped.
        for (size_t i = 0; i < sizeof response; ++i) {
            ASSERT_EQ(response[i], kFill) << "byte " << i << " written for seed \"" << (c.seed ? c.seed : "(null)")
                                          << '"';
        }
    }
}

// Checks the form of 4 * 60 = 240 responses without knowing their words: each must split at its
// blanks into six entries of the dictionary.
TEST(OtpCompute, ResponseIsSixDictionaryWordsWithSingleBlanks) {
    std::set<std::string> dictionary;
    for (uint32_t i = 0; i < kOtpWordCount; ++i) {
        dictionary.insert(otpDictionary[i]);
    }
    const char* const kSeeds[] = {"a", "ke1234", "0123456789abcdef", "Zz"};
    for (const char* seed : kSeeds) {
        for (uint32_t sequence = 0; sequence < 60; ++sequence) {
            char response[kOtpResponseSize];
            std::memset(response, kFill, sizeof response);
            ASSERT_EQ(otpCompute(sequence, seed, "pass phrase", response), 1);
            expectOnlyResponseWritten(response);

            const std::string text = response;
            size_t blanks = 0;
            size_t start = 0;
            // Runs one past the last character, because the sixth word has no blank behind it and
            // ends with the text. A doubled or leading blank would give an empty word, which the
            // dictionary does not contain.
            for (size_t i = 0; i <= text.size(); ++i) {
                if (i == text.size() || text[i] == ' ') {
                    const std::string word = text.substr(start, i - start);
                    EXPECT_EQ(dictionary.count(word), 1u)
                        << "word \"" << word << "\" in \"" << text << "\" (seed " << seed << ", sequence " << sequence
                        << ')';
                    // The end of the text closes a word but is no blank, so six words give a count
                    // of 5.
                    blanks += i < text.size() ? 1 : 0;
                    start = i + 1;
                }
            }
            EXPECT_EQ(blanks, 5u) << "response \"" << text << '"';
        }
    }
}

TEST(OtpDictionary, HasTheStandardLayout) {
    for (uint32_t i = 0; i < kOtpWordCount; ++i) {
        const char* word = otpDictionary[i];
        const size_t length = boundedLength(word, kOtpWordSize);
        // Comes before the strcmp below, which would run on into the next entry if a word filled
        // its slot without a terminator.
        ASSERT_LT(length, kOtpWordSize) << "word " << i << " is not terminated";
        // Compares two conditions, so it works both ways: indices 0 to 570 must hold words of up
        // to three letters, and from 571 on a shorter word fails as well.
        ASSERT_EQ(length <= 3, i <= 570) << "word " << i << " \"" << word << '"';
        ASSERT_GE(length, 1u) << "word " << i;
        for (size_t k = 0; k < length; ++k) {
            ASSERT_TRUE(word[k] >= 'A' && word[k] <= 'Z') << "word " << i << " \"" << word << '"';
        }
        // Each group, short words and four-letter words, in ascending order.
        if (i != 0 && i != 571) {
            ASSERT_LT(std::strcmp(otpDictionary[i - 1], word), 0)
                << "words " << i - 1 << " \"" << otpDictionary[i - 1] << "\" and " << i << " \"" << word << '"';
        }
    }
    EXPECT_STREQ(otpDictionary[0], "A");
    EXPECT_STREQ(otpDictionary[570], "YOU");
    EXPECT_STREQ(otpDictionary[571], "ABED");
    EXPECT_STREQ(otpDictionary[2047], "YOKE");
}

// A channel as the PASS step finds it: the final line of the USER reply in
// recvText, whose first byte the step start has cleared.
struct UserReply {
    ChannelRecord record{};
    char recvText[kTextBufferSize] = {};
    char password[kShortTextSize + 1] = {};
    // Holds no defined content until answer() has run.
    char response[kOtpResponseSize];

    explicit UserReply(const char* passPhrase = "This is a test.") {
        // The record points into this object's own arrays, so a copy of a UserReply would still
        // read the text and password of the original.
        record.recvText = recvText;
        record.password = password;
        std::strcpy(password, passPhrase);
    }
    // Copies the line with its terminator and nothing more, so a longer line set earlier remains
    // behind it. The first byte is cleared after the copy; the text then looks empty to a reader
    // that starts at byte 0. The line must fit into kTextBufferSize, as nothing checks it here.
    void setLine(const char* line) {
        std::memcpy(recvText, line, std::strlen(line) + 1);
        recvText[0] = '\0';
    }
    // Refills the buffer on each call, so a second answer is not judged by the bytes of the first.
    int32_t answer() {
        std::memset(response, kFill, sizeof response);
        return otpAnswerChallenge(record, response);
    }
};

// Separates the result from the seen flag. An answer gives 1 and 1, a recognised challenge with an
// unusable sequence or seed gives 0 and 1, a line without a challenge gives 0 and 0, and a
// sequence above the limit gives XFR_SERVER_ERROR with the flag set.
TEST(OtpAnswerChallenge, ReadsTheChallengeFromTheFinalLine) {
    const struct {
        const char* line;
        int32_t result;
        uint8_t seen;
        const char* words;  // when answered
    } kCases[] = {
        {"331 otp-md5 99 TeSt\r\n", 1, 1, "BAIL TUFT BITS GANG CHEF THY"},
        {"331 OTP-MD5 99 TeSt\r\n", 1, 1, "BAIL TUFT BITS GANG CHEF THY"},
        {"331 Otp-Md5 0 TeSt\r\n", 1, 1, "INCH SEA ANNE LONG AHEM TOUR"},
        {"331 otp-md5 99 TEST\r\n", 1, 1, "BAIL TUFT BITS GANG CHEF THY"},
        {"331 Response to otp-md5 1 TeSt ext required.\r\n", 1, 1, "EASE OIL FUM CURE AWRY AVIS"},
        {"331 otp-md5 99 \t TeSt\tnext\r\n", 1, 1, "BAIL TUFT BITS GANG CHEF THY"},
        {"331 otp-md5 99 TeSt", 1, 1, "BAIL TUFT BITS GANG CHEF THY"},
        {"331 otp-md5:99:TeSt\r\n", 1, 1, "BAIL TUFT BITS GANG CHEF THY"},
        {"331 otp-md5 x-99 TeSt\r\n", 1, 1, "BAIL TUFT BITS GANG CHEF THY"},
        // Past the sequence limit: refused, not wrapped around to 99 or 0.
        {"331 otp-md5 4294967395 TeSt\r\n", XFR_SERVER_ERROR, 1, nullptr},  // 2^32 + 99
        {"331 otp-md5 4294967296 TeSt\r\n", XFR_SERVER_ERROR, 1, nullptr},  // 2^32
        {"331 otp-md5 0000000000099 TeSt\r\n", 1, 1, "BAIL TUFT BITS GANG CHEF THY"},
        {"331 otp-md5 99 TeSt\n", 1, 1, "RUNS ONES NINA WALT ONLY RUNG"},           // LF kept in the seed
        {"331 otp-md5 5 abcdefghijklmnop\r\n", 1, 1, "SEE TROT TWIG USE DUAL HUGH"},
        {"331 otp-md5 5 abcdefghijklmnopq\r\n", 0, 1, nullptr},
        {"331 otp-md5 99 \r\n", 0, 1, nullptr},
        {"331 otp-md5 99  \t", 0, 1, nullptr},
        {"331 otp-md5 \r\n", 0, 1, nullptr},
        {"331 otp-md5 seed only\r\n", 0, 1, nullptr},
        {"331 otp-md5 99", 0, 1, nullptr},
        {"331 otp-md5 ", 0, 1, nullptr},
        {"331 otp-md5", 0, 0, nullptr},
        {"otp-md5 99 TeSt\r\n", 0, 0, nullptr},
        {"331otp-md5 99 TeSt\r\n", 0, 0, nullptr},
        {"331 otp-md4 99 TeSt\r\n", 0, 0, nullptr},
        {"331 otp md5 99 TeSt\r\n", 0, 0, nullptr},
        {"331 Password required for alice.\r\n", 0, 0, nullptr},
    };
    for (const auto& c : kCases) {
        // A new reply for each line, because the seen flag stays set once a challenge was found
        // and would spoil the rows that expect 0.
        UserReply reply;
        reply.setLine(c.line);
        const int32_t result = reply.answer();
        EXPECT_EQ(result, c.result) << "line \"" << printable(c.line) << '"';
        EXPECT_EQ(reply.record.session.otpChallengeSeen, c.seen) << "line \"" << printable(c.line) << '"';
        // The words are compared only after an answer. Otherwise the buffer is all '#' without a
        // terminator, and the string comparison would read beyond it.
        if (c.words != nullptr && result == 1) {
            EXPECT_STREQ(reply.response, c.words) << "line \"" << printable(c.line) << '"';
            expectOnlyResponseWritten(reply.response);
        }
    }
}

// With the option set, a line that is otherwise answered must give 0 and also leave the seen flag
// clear, as if it held no challenge.
TEST(OtpAnswerChallenge, DisabledIgnoresTheChallenge) {
    UserReply reply;
    reply.record.options.otpDisabled = 1;
    reply.setLine("331 otp-md5 99 TeSt\r\n");
    EXPECT_EQ(reply.answer(), 0);
    EXPECT_EQ(reply.record.session.otpChallengeSeen, 0);
}

TEST(OtpAnswerChallenge, SeenStaysSetForLaterReplies) {
    UserReply reply;
    // The seed has 17 characters: no response can be computed, but the challenge was recognised
    // and the flag is set. The next line has no challenge and must not clear it again.
    reply.setLine("331 otp-md5 99 abcdefghijklmnopq\r\n");
    EXPECT_EQ(reply.answer(), 0);
    EXPECT_EQ(reply.record.session.otpChallengeSeen, 1);

    reply.setLine("331 Password required for alice.\r\n");
    EXPECT_EQ(reply.answer(), 0);
    EXPECT_EQ(reply.record.session.otpChallengeSeen, 1);

    reply.setLine("331 otp-md5 99 TeSt\r\n");
    EXPECT_EQ(reply.answer(), 1);
    EXPECT_STREQ(reply.response, "BAIL TUFT BITS GANG CHEF THY");
    EXPECT_EQ(reply.record.session.otpChallengeSeen, 1);
}

// An earlier, longer line is still in the buffer behind a short one; the
// short line ends at its own terminator.
TEST(OtpAnswerChallenge, OlderTextBehindAShortLineIsNotRead) {
    const char* const kShortLines[] = {"3", "33", "331", "331 ", "331 ok\r\n"};
    for (const char* line : kShortLines) {
        UserReply reply;
        reply.setLine("331 otp-md5 99 TeSt\r\n");
        // Overwrites only the front of the first line. After "3", bytes 0 and 1 are zero and "1
        // otp-md5 99 TeSt" still follows from byte 2, which a reader that ignored the terminator
        // would take for a challenge.
        reply.setLine(line);
        EXPECT_EQ(reply.answer(), 0) << "line \"" << printable(line) << '"';
        EXPECT_EQ(reply.record.session.otpChallengeSeen, 0) << "line \"" << printable(line) << '"';
    }
}

// A buffer without any terminator: the line ends with the buffer.
TEST(OtpAnswerChallenge, StopsAtTheEndOfAnUnterminatedBuffer) {
    UserReply reply;
    char full[kTextBufferSize];
    std::memset(full, 'x', sizeof full);
    const char kTail[] = "otp-md5 12 seedXYZ";
    std::memcpy(full, "331 ", 4);
    // Places the tail so that its last letter is the last byte of the buffer; sizeof kTail - 1
    // leaves the terminator out. The seed "seedXYZ" then ends exactly where the buffer does.
    std::memcpy(full + sizeof full - (sizeof kTail - 1), kTail, sizeof kTail - 1);
    full[0] = '\0';
    reply.record.recvText = full;

    EXPECT_EQ(reply.answer(), 1);
    EXPECT_EQ(reply.record.session.otpChallengeSeen, 1);
    EXPECT_STREQ(reply.response, "TO DUSK SAN BLUR CHAW FEAT");
}

// A clock that moves one millisecond each time it is read.
uint32_t clockReads = 0;
// Increments before returning, so the first read after a reset gives 1.
uint32_t countingTick() { return ++clockReads; }

// Replaces the process-wide tick function for one scope, and as a destructor it restores it even
// when an ASSERT leaves the test early. It puts back the default, not the function it found, so it
// must not be nested inside another replacement that is still needed.
struct TickHook {
    TickHook() {
        clockReads = 0;
        platform::systemCalls.tickCount = countingTick;
    }
    ~TickHook() { platform::systemCalls.tickCount = platform::defaultSystemCalls().tickCount; }
};

TEST(OtpCompute, GivesUpWhenTheTimeLimitPassesAndWritesNothing) {
    char expected[kOtpResponseSize];
    // Computed before the hook is installed, so the reference response does not depend on the
    // counting clock.
    ASSERT_EQ(otpCompute(5000, "TeSt", "This is a test.", expected), 1);
    TickHook clock;
    char response[kOtpResponseSize];
    std::memset(response, kFill, sizeof response);
    // A sequence of 5000 passes 1024, 2048, 3072 and 4096. At one millisecond for each read, that
    // is enough to exceed a limit of 2 but far from the 1000 used below.
    EXPECT_EQ(otpCompute(5000, "TeSt", "This is a test.", response, 2), XFR_TIMED_OUT);
    for (size_t i = 0; i < sizeof response; ++i) {
        ASSERT_EQ(response[i], kFill) << "byte " << i << " written by a computation that gave up";
    }
    // The clock is looked at every 1024 steps: a limit that is not reached
    // leaves the result as it is.
    EXPECT_EQ(otpCompute(5000, "TeSt", "This is a test.", response, 1000), 1);
    EXPECT_STREQ(response, expected);
    // The edge case: a sequence of exactly 1024 is still answered, although the limit is 0.
    EXPECT_EQ(otpCompute(1024, "TeSt", "This is a test.", response, 0), 1);
}

// A challenge line and the log of the channel that reads it.
struct LoggedUserReply : UserReply {
    // Declared before logPath, whose initialiser calls it. The destructor body runs before the
    // members are destroyed, so the log is closed while the directory object still exists.
    xfrtest::TempDir dir;
    std::string logPath = dir.file("otp.log");
    // Uses EXPECT because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    LoggedUserReply() { EXPECT_GT(openLog(record, logPath.c_str()), 0); }
    ~LoggedUserReply() { closeLog(record); }
    // Reads the file while the log is still open, so it relies on each line having reached the
    // file by then. Lines without a stamp are dropped.
    std::vector<std::string> logTexts() {
        std::vector<std::string> texts;
        for (const std::string& line : xfrtest::readLogLines(logPath)) {
            if (xfrtest::hasStamp(line)) texts.push_back(xfrtest::unstamped(line));
        }
        return texts;
    }
};

TEST(OtpAnswerChallenge, RefusesASequenceAboveTheLimitAndLogsWhy) {
    // Far more digits than an integer holds. The line built from them must still fit into the text
    // buffer, since setLine copies without a bound.
    const std::string manyDigits(4000, '9');
    const struct {
        std::string sequence;
        int32_t result;
        const char* logged;  // the line that says why, when refused
    } kCases[] = {
        {"99999", 1, nullptr},
        {"100000", XFR_SERVER_ERROR, "S/KEY sequence 100000 refused: above 99999"},
        {"4294967295", XFR_SERVER_ERROR, "S/KEY sequence 4294967295 refused: above 99999"},
        {"00000000000000000000100000", XFR_SERVER_ERROR,
         "S/KEY sequence 00000000000000000000... refused: above 99999"},
        {manyDigits, XFR_SERVER_ERROR, "S/KEY sequence 99999999999999999999... refused: above 99999"},
    };
    for (const auto& c : kCases) {
        LoggedUserReply reply;
        reply.setLine(("331 otp-md5 " + c.sequence + " TeSt\r\n").c_str());
        const int32_t result = reply.answer();
        // Cuts the number to 30 characters, or a failure would print 4000 digits.
        EXPECT_EQ(result, c.result) << "sequence " << c.sequence.substr(0, 30);
        EXPECT_EQ(reply.record.session.otpChallengeSeen, 1);
        const std::vector<std::string> texts = reply.logTexts();
        if (c.logged != nullptr) {
            // The refusal must be the last line logged. A number longer than 20 digits is quoted
            // by its first 20 and "...", leading zeros included.
            EXPECT_EQ(texts.back(), c.logged);
            for (size_t i = 0; i < kOtpResponseSize; ++i) {
                ASSERT_EQ(reply.response[i], kFill) << "byte " << i << " written for a refused sequence";
            }
        } else {
            char expected[kOtpResponseSize];
            // 99999 is the largest sequence accepted; its response is compared with a direct
            // computation instead of fixed words.
            ASSERT_EQ(otpCompute(99999, "TeSt", "This is a test.", expected), 1);
            EXPECT_STREQ(reply.response, expected);
            EXPECT_EQ(texts.size(), 1u) << "only the date line: nothing logged for an answer";
        }
    }
}

TEST(OtpAnswerChallenge, ComputationIsBoundedByTheResponseWait) {
    xfrtest::SettingsGuard settingsGuard;
    // The challenge path takes its time limit from this setting, whereas the tests of otpCompute
    // pass one as an argument. The guard above has to exist before the change.
    settings.responseWait.set(3);
    LoggedUserReply reply;
    // 9000 lies below the sequence limit, so it is not refused for its size. It passes eight
    // multiples of 1024, more clock reads than the 3 ms allow.
    reply.setLine("331 otp-md5 9000 TeSt\r\n");
    TickHook clock;
    EXPECT_EQ(reply.answer(), XFR_TIMED_OUT);
    EXPECT_EQ(reply.logTexts().back(), "S/KEY sequence 9000 not computed within 3 ms");
}

}  // namespace
}  // namespace xfr
