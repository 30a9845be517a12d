// The FEAT reply's reader on its own: a table of reply texts, as the reply
// reader keeps them, and the bits each gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ftp/features.h"
#include "xfr32.h"

namespace {

// Checks the two directions of the feature bits: parseFeatures turns a reply code and text into a
// bit set, and formatFeatureNames turns a set into text for the log. The known bit is expected for
// each 211 reply, even an empty one, which keeps "no features" apart from "no answer", where the
// set is 0.
constexpr uint32_t kKnown = XFR_FEATURE_KNOWN;

TEST(FeatureListParser, TableOfReplies) {
    const struct {
        const char* what;
        int32_t code;
        std::string text;
        uint32_t features;
    } cases[] = {
        {"one each", 211,
         "211-Features:\r\n EPSV\r\n EPRT\r\n MLST size*;\r\n UTF8\r\n SIZE\r\n MDTM\r\n REST STREAM\r\n"
         " AUTH TLS\r\n MFMT\r\n211 End\r\n",
         kKnown | XFR_FEATURE_EPSV | XFR_FEATURE_EPRT | XFR_FEATURE_MLST | XFR_FEATURE_UTF8 | XFR_FEATURE_SIZE |
             XFR_FEATURE_MDTM | XFR_FEATURE_REST_STREAM | XFR_FEATURE_AUTH_TLS | XFR_FEATURE_MFMT},
        {"blanks and tabs of any count, any case", 211, "211-x\r\n\t\t size\r\n      rest\tstream\r\n211 End\r\n",
         kKnown | XFR_FEATURE_SIZE | XFR_FEATURE_REST_STREAM},
        {"REST of another mode", 211, "211-x\r\n REST MODE-Z\r\n REST\r\n211 End\r\n", kKnown},
        {"names inside other words", 211, "211-x\r\n SIZES\r\n XMDTM\r\n UTF-8\r\n AUTHTLS\r\n211 End\r\n", kKnown},
        {"the opening and final lines name nothing", 211, "211-SIZE\r\n211 MDTM\r\n", kKnown},
        {"a line without its end", 211, "211-x\r\n SIZE\r\n MDTM", kKnown | XFR_FEATURE_SIZE},
        {"empty lines and lone CRs", 211, "211-x\r\n\r\n\r\r\n UTF8\r\n211 End\r\n", kKnown | XFR_FEATURE_UTF8},
        {"one line", 211, "211 no features\r\n", kKnown},
        {"another code", 214, "214-x\r\n SIZE\r\n214 End\r\n", 0},
        {"refused", 502, "502 not implemented\r\n", 0},
        {"no text", 211, "", kKnown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xfr::parseFeatures(c.code, c.text.c_str(), static_cast<uint32_t>(c.text.size())), c.features)
            << c.what;
    }
}

TEST(FeatureListParser, ReadsNoFurtherThanItsLengthOrAZero) {
    const char text[] = "211-x\r\n SIZE\r\n MDTM\r\n211 End\r\n";
    // The first 14 bytes are "211-x" and " SIZE", each with its CR LF (7 + 7), so MDTM lies just
    // outside.
    EXPECT_EQ(xfr::parseFeatures(211, text, 14), kKnown | XFR_FEATURE_SIZE);
    const char zero[] = "211-x\r\n SIZE\r\n\0 MDTM\r\n";
    // Here the length reaches past the inner zero, so only the zero can stop the reader before
    // MDTM.
    EXPECT_EQ(xfr::parseFeatures(211, zero, sizeof zero), kKnown | XFR_FEATURE_SIZE);
    // A null text is not read whatever the length says; the code alone sets the known bit.
    EXPECT_EQ(xfr::parseFeatures(211, nullptr, 100), kKnown);
}

TEST(FeatureListParser, NamesForTheLog) {
    char names[96];
    xfr::formatFeatureNames(kKnown | XFR_FEATURE_MLST | XFR_FEATURE_REST_STREAM, names, sizeof names);
    EXPECT_STREQ(names, "MLST REST STREAM");
    // "EPSV EPRT" takes 10 bytes with its zero; " MLST" would make it 15, more than the 12 given.
    xfr::formatFeatureNames(0x3FF, names, 12);  // cut at a whole name
    EXPECT_STREQ(names, "EPSV EPRT");
    // The known bit has no name of its own, and the earlier text must be cleared.
    xfr::formatFeatureNames(kKnown, names, sizeof names);
    EXPECT_STREQ(names, "");
}

}  // namespace
