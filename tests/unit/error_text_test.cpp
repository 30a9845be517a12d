// xfrErrorText: copy, show and replace modes, the reply line of -18 and -9.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/library_test_support.h"

using namespace xfrtest;
using xfr::platform::NetError;

namespace {

// length is the whole buffer including the zero byte, while result counts only the characters in
// front of it.
struct CopyCase {
    int32_t code;
    int32_t length;
    const char* text;
    int32_t result;
};

// Gives the buffer 8 extra bytes of '#' behind the stated length and checks that they survive.
// length must not be negative, as the cast to size_t would turn it into a huge size.
std::string copyText(int32_t code, int32_t length, int32_t* result) {
    std::string buffer(static_cast<size_t>(length) + 8, '#');
    *result = xfrErrorText(0, code, buffer.data(), length);
    // Nothing may be written behind the stated length.
    for (size_t i = static_cast<size_t>(length); i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], '#') << "written past the buffer at " << i;
    }
    return std::string(buffer.c_str());
}

}  // namespace

TEST(ErrorText, CopiesTheTextCutToTheBuffer) {
    AttachedLibrary library(1);
    const CopyCase cases[] = {
        {-22, 64, "Socket timed out.", 17},
        {-22, 10, "Socket ti", 9},
        {-22, 1, "", 0},
        {NetError::kConnectionRefused, 64, "Connection refused by remote host.", 34},
        {-6, 64, "Cannot comply", 13},
        {-35, 64, "Data port is out of range [1024, 65535]", 39},
        {NetError::kHostDown, 64, "Host is down", 12},
        {NetError::kHostNotFound, 64, "Host does not exist.", 20},
        {-36, 64, "Buffer is too small.", 20},
    };
    // The cut leaves room for the zero byte: length 10 keeps 9 characters of "Socket timed out.",
    // and length 1 keeps none and returns 0.
    for (const CopyCase& c : cases) {
        int32_t result = 0;
        EXPECT_EQ(copyText(c.code, c.length, &result), c.text) << c.code << "/" << c.length;
        EXPECT_EQ(result, c.result) << c.code << "/" << c.length;
    }
}

TEST(ErrorText, UnknownCodesGiveMinusOne) {
    AttachedLibrary library(1);
    char buffer[64] = "untouched";
    // The codes include gaps between known ones, such as -33, as well as 0 and positive numbers.
    // The buffer is not even emptied for them, so a caller has to check for -1 before using it.
    for (int32_t code : {-33, 999, 0, -2, -37, -10000, 12345}) {
        EXPECT_EQ(xfrErrorText(0, code, buffer, sizeof buffer), -1) << code;
        EXPECT_STREQ(buffer, "untouched") << code;
    }
}

TEST(ErrorText, ServerErrorCarriesTheLatestReplyLine) {
    AttachedLibrary library(1);
    int32_t result = 0;
    // With no reply stored yet the blank is still added: 26 characters of text plus 1 give 27.
    EXPECT_EQ(copyText(-18, 100, &result), "FTP server returned error. ");
    EXPECT_EQ(result, 27);

    // 18 characters with the CR LF, which the copy keeps: 27 + 18 = 45. The reply stays in the
    // record for the calls that follow.
    std::strcpy(library.record().recvText, "550 No such file\r\n");
    EXPECT_EQ(copyText(-18, 100, &result), "FTP server returned error. 550 No such file\r\n");
    EXPECT_EQ(result, 45);
    EXPECT_EQ(copyText(-9, 100, &result), "Error attempting to connect. 550 No such file\r\n");
    // The text alone fills the buffer: no blank, no reply line.
    EXPECT_EQ(copyText(-18, 27, &result), "FTP server returned error.");
    EXPECT_EQ(result, 26);
    // Room for 29 characters: the text and its blank take 27, which leaves two for the reply line.
    EXPECT_EQ(copyText(-18, 30, &result), "FTP server returned error. 55");
    EXPECT_EQ(result, 29);
    // Other codes never append it.
    EXPECT_EQ(copyText(-21, 100, &result), "Socket write error.");
}

TEST(ErrorText, ReplaceModeChangesTheTextForEveryChannel) {
    AttachedLibrary library(2);
    char replacement[] = "Too late";
    // Length -1 turns the buffer into the input. The new text is set through channel 0 and read
    // back through channel 1, since the channels share one table.
    EXPECT_EQ(xfrErrorText(0, -22, replacement, -1), 8);
    char buffer[64];
    EXPECT_EQ(xfrErrorText(1, -22, buffer, sizeof buffer), 8);
    EXPECT_STREQ(buffer, "Too late");

    // One character over the limit of 60. This text and the empty one are both refused, and the
    // next read still finds the 8 characters of "Too late".
    std::string tooLong(61, 'x');
    EXPECT_EQ(xfrErrorText(0, -22, tooLong.data(), -1), XFR_LIST_OVERFLOW);
    char empty[] = "";
    EXPECT_EQ(xfrErrorText(0, -22, empty, -1), XFR_LIST_OVERFLOW);
    EXPECT_EQ(xfrErrorText(0, -22, buffer, sizeof buffer), 8);

    // Exactly 60 characters fill the field; nothing of the next entry follows.
    std::string full(60, 'f');
    EXPECT_EQ(xfrErrorText(0, -20, full.data(), -1), 60);
    char wide[128];
    EXPECT_EQ(xfrErrorText(0, -20, wide, sizeof wide), 60);
    EXPECT_EQ(std::string(wide), full);

    // Puts the standard texts back, because other tests compare against them. The checks above are
    // EXPECT rather than ASSERT, so a failed one does not skip this.
    char original[] = "Socket timed out.";
    EXPECT_EQ(xfrErrorText(0, -22, original, -1), 17);
    char readError[] = "Socket read error.";
    EXPECT_EQ(xfrErrorText(0, -20, readError, -1), 18);
}

TEST(ErrorText, ShowAndSilentModes) {
    AttachedLibrary library(1);
    // Show mode (null buffer whatever the length, or length 0) writes to the
    // message box, on this platform standard error.
    ::testing::internal::CaptureStderr();
    // The null buffer takes precedence over -1, which would otherwise mean replace.
    EXPECT_EQ(xfrErrorText(0, -22, nullptr, -1), 17);
    char buffer[8] = "keep";
    EXPECT_EQ(xfrErrorText(0, -22, buffer, 0), 17);
    const std::string shown = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(shown.find("Socket timed out."), std::string::npos) << shown;
    EXPECT_STREQ(buffer, "keep");
    // Any other negative length composes, returns the length, shows nothing.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(xfrErrorText(0, -22, buffer, -5), 17);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(buffer, "keep");
}

TEST(ErrorText, ChannelChecks) {
    char buffer[64];
    // Has to run before the library is attached in the next line.
    EXPECT_EQ(xfrErrorText(0, -22, buffer, sizeof buffer), XFR_NOT_ATTACHED);
    AttachedLibrary library(2);
    // Two channels are numbered 0 and 1, so 2 is the first one out of range.
    EXPECT_EQ(xfrErrorText(2, -22, buffer, sizeof buffer), XFR_CHANNEL_RANGE);
    EXPECT_EQ(xfrErrorText(-1, -22, buffer, sizeof buffer), XFR_CHANNEL_RANGE);
}
