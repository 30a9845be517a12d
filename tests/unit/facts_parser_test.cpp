// The facts of MLSD and MLST lines through xfrExtract's fact codes: one table
// of lines and what each code gives, the MLST reply's indented line, and the
// field numbers that keep their meaning beside the codes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "xfr32.h"

namespace {

// Runs xfrExtract over directory entry lines and checks both the returned length and the text left
// in the caller's buffer. A row pairs one line with one code, and the first test adds the line end
// and makes the call. The tests after it use literal listings to check what a row cannot: the
// length limit, the choice of line, a missing line, positive field numbers and a complete MLST
// reply.
struct FactCase {
    const char* what;
    std::string line;  // without its CR LF
    int32_t code;
    std::string expected;  // "" for none: the result 0 and an empty text
};

// The fact names carry capitals on purpose, so the rows built on this line also show that names
// match in any case. The blank after the last ';' ends the facts, and the blank inside the name
// must survive.
const std::string kFull =
    "Type=file;Size=1234;Modify=20240229235960.123;Perm=adfrw;Unique=802U1A;UNIX.mode=0644;UNIX.uid=1000; "
    "report 2024.txt";

// An empty expected text covers a fact that is absent as well as one whose value is rejected. The
// size rows sit on the edge of 64 bits: 18446744073709551615 is 2^64 - 1 and comes back whole,
// while one more gives nothing. Leading zeros are dropped before the range counts, so 40 digits
// ending in 42 give "42".
const FactCase kCases[] = {
    {"name with a space", kFull, XFR_FACT_NAME, "report 2024.txt"},
    {"type as sent", kFull, XFR_FACT_TYPE, "file"},
    {"size", kFull, XFR_FACT_SIZE, "1234"},
    {"modify on a leap day, leap second, fraction dropped", kFull, XFR_FACT_MODIFY, "20240229235960"},
    {"perm", kFull, XFR_FACT_PERM, "adfrw"},
    {"unique", kFull, XFR_FACT_UNIQUE, "802U1A"},
    {"UNIX.mode in any case", kFull, XFR_FACT_UNIX_MODE, "0644"},
    {"name with ';' and '='", "type=file; a;b=c d", XFR_FACT_NAME, "a;b=c d"},
    {"name that is no UTF-8", "type=file;size=1; caf\xE9\xFF", XFR_FACT_NAME, "caf\xE9\xFF"},
    {"name of spaces", "type=file;  two  ", XFR_FACT_NAME, " two  "},
    {"the last ';' missing", "type=dir;size=5 d", XFR_FACT_SIZE, "5"},
    {"unknown facts around", "x.a=1;;novalue;type=cdir;y=; .", XFR_FACT_TYPE, "cdir"},
    {"the first of two", "size=1;size=2; f", XFR_FACT_SIZE, "1"},
    {"a symbolic link's type", "type=OS.unix=slink:/etc/x; x", XFR_FACT_TYPE, "OS.unix=slink:/etc/x"},
    {"no facts: the name behind the space", " plain name", XFR_FACT_NAME, "plain name"},
    {"no facts: no type", " plain name", XFR_FACT_TYPE, ""},
    {"no name", "type=file;size=3;", XFR_FACT_NAME, ""},
    {"no name after the space", "type=file;size=3; ", XFR_FACT_NAME, ""},
    {"missing size", "type=dir; d", XFR_FACT_SIZE, ""},
    {"empty size", "size=; f", XFR_FACT_SIZE, ""},
    {"empty type", "type=; f", XFR_FACT_TYPE, ""},
    {"size with leading zeros", "size=000120; f", XFR_FACT_SIZE, "120"},
    {"size zero", "size=0000; f", XFR_FACT_SIZE, "0"},
    {"largest size", "size=18446744073709551615; f", XFR_FACT_SIZE, "18446744073709551615"},
    {"size beyond 64 bits", "size=18446744073709551616; f", XFR_FACT_SIZE, ""},
    {"40-digit size", "size=1234567890123456789012345678901234567890; f", XFR_FACT_SIZE, ""},
    {"40 digits of leading zeros", "size=0000000000000000000000000000000000000042; f", XFR_FACT_SIZE, "42"},
    {"size not a number", "size=12k; f", XFR_FACT_SIZE, ""},
    {"negative size", "size=-1; f", XFR_FACT_SIZE, ""},
    {"modify without fraction", "modify=19991231000000; f", XFR_FACT_MODIFY, "19991231000000"},
    {"modify of 29 February in no leap year", "modify=19000229120000; f", XFR_FACT_MODIFY, ""},
    {"modify month 13", "modify=20241301120000; f", XFR_FACT_MODIFY, ""},
    {"modify hour 24", "modify=20240101240000; f", XFR_FACT_MODIFY, ""},
    {"modify too short", "modify=202401011200; f", XFR_FACT_MODIFY, ""},
    {"modify with a dot and no digits", "modify=20240101120000.; f", XFR_FACT_MODIFY, ""},
    {"modify with a zone", "modify=20240101120000Z; f", XFR_FACT_MODIFY, ""},
    {"mode not octal", "UNIX.mode=0685; f", XFR_FACT_UNIX_MODE, ""},
    {"mode too long", "unix.mode=01234567; f", XFR_FACT_UNIX_MODE, ""},
    {"mode with file type bits", "unix.MODE=100644; f", XFR_FACT_UNIX_MODE, "100644"},
    // An MLST reply's entry, indented by one space.
    {"indented: type", " type=file;size=3; /pub/a b.txt", XFR_FACT_TYPE, "file"},
    {"indented: name", " type=file;size=3; /pub/a b.txt", XFR_FACT_NAME, "/pub/a b.txt"},
    {"indented, no facts", "  /pub/a.txt", XFR_FACT_NAME, "/pub/a.txt"},
    {"an empty line", "", XFR_FACT_NAME, ""},
};

TEST(FactsParser, TableOfLines) {
    for (const FactCase& c : kCases) {
        // The rows leave out the line end, but a line counts only once its CR is there; without
        // this every row would give 0.
        const std::string text = c.line + "\r\n";
        char buffer[128];
        // The fill tells an emptied buffer from an untouched one: a row without a value must
        // return 0 and also write the zero.
        std::memset(buffer, '#', sizeof buffer);
        // The limit counts characters without the closing zero, so one byte of the buffer is held
        // back for it.
        const int32_t result = xfrExtract(text.c_str(), 1, c.code, buffer, sizeof buffer - 1);
        EXPECT_EQ(result, static_cast<int32_t>(c.expected.size())) << c.what;
        EXPECT_EQ(std::string(buffer), c.expected) << c.what;
    }
}

TEST(FactsParser, LimitsAndLinesAsForFields) {
    const char* listing = "type=dir;modify=20240101120000; sub dir\r\ntype=file;size=99; a.txt\r\n";
    char buffer[16];
    // maxChars is a limit, the zero behind it.
    std::memset(buffer, '#', sizeof buffer);
    // The value has 14 digits and the limit is 8, so the result is the count written, not the full
    // length.
    EXPECT_EQ(xfrExtract(listing, 1, XFR_FACT_MODIFY, buffer, 8), 8);
    EXPECT_STREQ(buffer, "20240101");
    EXPECT_EQ(xfrExtract(listing, 2, XFR_FACT_NAME, buffer, 15), 5);
    EXPECT_STREQ(buffer, "a.txt");
    // A missing line leaves the buffer untouched, as for any field.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(xfrExtract(listing, 3, XFR_FACT_NAME, buffer, 15), 0);
    EXPECT_EQ(buffer[0], '#');
    // A line ends at its CR: a lone LF inside belongs to the name.
    EXPECT_EQ(xfrExtract("size=1; a\nb\r\n", 1, XFR_FACT_NAME, buffer, 15), 3);
    EXPECT_STREQ(buffer, "a\nb");
    EXPECT_EQ(xfrExtract("size=1; a", 1, XFR_FACT_NAME, buffer, 15), 0) << "no CR: no line";
}

TEST(FactsParser, FieldNumbersKeepTheirMeaning) {
    const char* line = "type=file;size=3; a b\r\n";
    char buffer[64];
    // Field 0 is the whole line without its CR LF: 17 characters of facts, a blank and "a b" make
    // 21.
    EXPECT_EQ(xfrExtract(line, 1, 0, buffer, 63), 21);
    EXPECT_EQ(xfrExtract(line, 1, 1, buffer, 63), 17);
    EXPECT_STREQ(buffer, "type=file;size=3;");
    // Plain fields are split at blanks, so the name "a b" falls into fields 2 and 3; only the name
    // code keeps it whole.
    EXPECT_EQ(xfrExtract(line, 1, 3, buffer, 63), 1);
    EXPECT_STREQ(buffer, "b");
    // Negative numbers beside the codes still give nothing.
    for (const int32_t field : {-1, -999, -1007, INT32_MIN}) {
        // Filled again in each round, or the empty text of the round before would satisfy the
        // check.
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(xfrExtract(line, 1, field, buffer, 63), 0) << field;
        EXPECT_STREQ(buffer, "") << field;
    }
}

TEST(FactsParser, MlstReplyTextAsTheReplyReaderKeepsIt) {
    const char* reply = "250-Listing /pub/a.txt\r\n Type=file;Size=1000;Modify=20100131093005; /pub/a.txt\r\n250 End\r\n";
    char buffer[64];
    EXPECT_EQ(xfrExtract(reply, 2, XFR_FACT_SIZE, buffer, 63), 4);
    EXPECT_STREQ(buffer, "1000");
    EXPECT_EQ(xfrExtract(reply, 2, XFR_FACT_NAME, buffer, 63), 10);
    EXPECT_STREQ(buffer, "/pub/a.txt");
    EXPECT_EQ(xfrExtract(reply, 1, XFR_FACT_TYPE, buffer, 63), 0) << "the opening line has no facts";
}

}  // namespace
