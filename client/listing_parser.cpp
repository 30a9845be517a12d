/*
 * Turns the text of a server listing into ListingEntry values, and converts 14-digit time stamps
 * to seconds since 1970 and back. The two listing parsers cut the text with forEachLine and pass
 * each line to readListingLine or readMachineLine, which take single fields out through field().
 * readListingLine tries parseUnix first and then parseDos, clearing the entry after each failure
 * so that no half-filled values get out. Failure is told by return values: a line that lacks only
 * a usable size gets a form of its own, so that it can be reported apart from lines that are no
 * entries. Nothing is kept between calls, and the current time comes in as `now`.
 */
#include "listing_parser.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "terminal.h"
#include "xfr32.h"

namespace xfrclient {
namespace {

constexpr int32_t kFieldMax = 1023;
constexpr int64_t kDay = 86400;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool allDigits(const std::string& text) {
    // Empty text is refused here, so callers that go on to std::stoi never give it an empty
    // string, on which it would throw.
    if (text.empty()) return false;
    for (const char c : text) {
        // isdigit is defined only for unsigned char values and EOF; a plain char above 0x7f may be
        // negative, hence the cast.
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// A size up to the largest a local file can have (2^63 - 1); beyond is no
// size this client can hold.
bool readSize(const std::string& text, uint64_t& size) {
    constexpr uint64_t kLargest = static_cast<uint64_t>(INT64_MAX);
    if (!allDigits(text)) return false;
    size = 0;
    for (const char c : text) {
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so the sum never passes the limit. With size
        // 922337203685477580 a digit 7 still fits (exactly 2^63 - 1), while for 8 the quotient
        // drops to 922337203685477579 and the text is refused. After a refusal `size` holds the
        // digits read so far, so callers must not use it.
        if (size > (kLargest - digit) / 10) return false;
        size = size * 10 + digit;
    }
    return true;
}

// Field `number` (from 1) of the one line that `text` holds with CR LF.
std::string field(const std::string& text, int32_t number) {
    // One byte more than the length given to xfrExtract, for the terminating zero. The first byte
    // is cleared beforehand, so a call that writes nothing gives an empty field.
    char buffer[kFieldMax + 1];
    buffer[0] = '\0';
    xfrExtract(text.c_str(), 1, number, buffer, kFieldMax);
    return buffer;
}

// Where the text behind field `count` starts (its blanks not skipped).
size_t afterFields(const std::string& line, int count) {
    // Each round skips a run of blanks and then a run of other characters. For "a  b c" and count
    // 2 the result is 4, the blank behind "b". A line with fewer fields gives its length, which
    // substr still accepts.
    size_t at = 0;
    for (int n = 0; n < count; ++n) {
        while (at < line.size() && isBlank(line[at])) ++at;
        while (at < line.size() && !isBlank(line[at])) ++at;
    }
    return at;
}

int monthNumber(const std::string& text) {
    static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    // The length is checked first because the loop reads three characters. The result counts from
    // 0 as tm_mon does ("Jan" is 0), and -1 means no month.
    if (text.size() != 3) return -1;
    for (int i = 0; i < 12; ++i) {
        bool same = true;
        for (int k = 0; k < 3; ++k) {
            same = same && std::tolower(static_cast<unsigned char>(text[k])) == kMonths[i][k];
        }
        if (same) return i;
    }
    return -1;
}

int64_t utcSeconds(int year, int month, int day, int hour, int minute) {
    // `month` counts from 0. timegm reads the parts as UTC, whatever the local time zone, and
    // carries days past the month's end over: 31 February becomes a day in March.
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    return static_cast<int64_t>(timegm(&parts));
}

int yearOf(int64_t seconds) {
    const std::time_t value = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&value, &parts);
    return parts.tm_year + 1900;
}

// "12:30" -> 12, 30
bool readClock(const std::string& text, int& hour, int& minute) {
    // The length test must come first: it makes text[2] and substr(3) valid and keeps both numbers
    // at two digits, so std::stoi cannot overflow.
    if (text.size() != 5 || text[2] != ':' || !allDigits(text.substr(0, 2)) || !allDigits(text.substr(3))) {
        return false;
    }
    hour = std::stoi(text.substr(0, 2));
    minute = std::stoi(text.substr(3));
    return hour < 24 && minute < 60;
}

// -rw-r--r--   1 owner  group   1234 Jan 02 12:30 name with blanks
// The group may be missing; the date is found by its month name. The first
// complete date is the entry's: a name may hold another one, which must
// not stand in for it. A size before that date that cannot be read sets
// `badSize`.
bool parseUnix(const std::string& line, const std::string& text, int64_t now, ListingEntry& entry, bool& badSize) {
    const std::string mode = field(text, 1);
    // Only the first ten characters are checked, so a mode with a mark behind it, as in
    // "-rw-r--r--+", is still accepted.
    if (mode.size() < 10 || std::strchr("-dlbcps", mode[0]) == nullptr) return false;
    for (size_t i = 1; i < 10; ++i) {
        if (std::strchr("rwxsStTl-", mode[i]) == nullptr) return false;
    }
    // With owner and group the month is field 6, without the group field 5; the range leaves room
    // for one field fewer or more. Field month - 1 is then the size, and month + 1 and month + 2
    // are the day and the time or year.
    for (int32_t month = 4; month <= 7; ++month) {
        const int monthIndex = monthNumber(field(text, month));
        const std::string dayText = field(text, month + 1);
        const std::string when = field(text, month + 2);
        // Limiting the day to one or two digits keeps std::stoi below from overflowing.
        if (monthIndex < 0 || !allDigits(dayText) || dayText.size() > 2) continue;
        const int day = std::stoi(dayText);
        if (day < 1 || day > 31) continue;
        int hour = 0;
        int minute = 0;
        const bool clock = readClock(when, hour, minute);
        if (!clock && (when.size() != 4 || !allDigits(when))) continue;
        // A failure ends the search instead of trying the next field, since a later match could
        // only be a date inside the name.
        if (!readSize(field(text, month - 1), entry.size)) {
            badSize = true;
            return false;
        }
        if (clock) {
            // Within the last half year: this year, unless that lies ahead.
            int year = yearOf(now);
            entry.time = utcSeconds(year, monthIndex, day, hour, minute);
            // The day of slack allows for servers whose listed time is ahead of UTC. With `now` in
            // March 2024, "Dec 30 12:30" would lie months ahead and so becomes 2023.
            if (entry.time > now + kDay) entry.time = utcSeconds(year - 1, monthIndex, day, hour, minute);
            entry.precision = 60;
        } else {
            entry.time = utcSeconds(std::stoi(when), monthIndex, day, 0, 0);
            entry.precision = kDay;
        }
        // One blank between the date and the name; more belong to the name.
        size_t at = afterFields(line, month + 2);
        if (at < line.size()) ++at;
        entry.name = line.substr(at);
        entry.type = mode[0] == '-' ? EntryType::File
                     : mode[0] == 'd' ? EntryType::Directory
                     : mode[0] == 'l' ? EntryType::Link
                                      : EntryType::Other;
        if (entry.type == EntryType::Link) {
            // A link is listed as "name -> target"; the entry keeps only the part before the first
            // arrow.
            const size_t arrow = entry.name.find(" -> ");
            if (arrow != std::string::npos) entry.name.resize(arrow);
        }
        return !entry.name.empty();
    }
    return false;
}

// 01-02-24  10:30AM       <DIR>          name
// 01-02-2024  22:30               1234 name
bool parseDos(const std::string& line, const std::string& text, ListingEntry& entry, bool& badSize) {
    const std::string date = field(text, 1);
    const std::string clock = field(text, 2);
    const std::string sizeOrDir = field(text, 3);
    // The length is tested before date[2] and date[5] are read. These checks also turn away every
    // Unix mode string, so a bad size found by parseUnix is not overwritten further down.
    if ((date.size() != 8 && date.size() != 10) || date[2] != '-' || date[5] != '-') return false;
    if (!allDigits(date.substr(0, 2)) || !allDigits(date.substr(3, 2)) || !allDigits(date.substr(6))) return false;
    const int month = std::stoi(date.substr(0, 2));
    const int day = std::stoi(date.substr(3, 2));
    int year = std::stoi(date.substr(6));
    // Two-digit years from 70 belong to the 1900s, the others to the 2000s: 70 is 1970, 69 is
    // 2069.
    if (date.size() == 8) year += year < 70 ? 2000 : 1900;
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;

    int hour = 0;
    int minute = 0;
    std::string hhmm = clock.substr(0, 5);
    const std::string half = clock.size() == 7 ? clock.substr(5) : "";
    if (!readClock(hhmm, hour, minute) || (clock.size() != 5 && clock.size() != 7)) return false;
    if (!half.empty()) {
        const bool pm = half == "PM" || half == "pm";
        if (!pm && half != "AM" && half != "am") return false;
        if (hour < 1 || hour > 12) return false;
        // The remainder takes care of the twelfth hour: 12:30AM is hour 0, 12:30PM is 12 and
        // 01:30PM is 13.
        hour = hour % 12 + (pm ? 12 : 0);
    }
    if (sizeOrDir == "<DIR>") {
        entry.type = EntryType::Directory;
        entry.size = 0;
    } else if (readSize(sizeOrDir, entry.size)) {
        entry.type = EntryType::File;
    } else {
        // Digits that readSize refuses are a size too large to hold. Any other text here, such as
        // "<JUNCTION>", means that the line is not taken for an entry at all.
        badSize = allDigits(sizeOrDir);
        return false;
    }
    entry.time = utcSeconds(year, month - 1, day, hour, minute);
    entry.precision = 60;
    // All blanks before the name are skipped, as this form pads its columns; in the Unix form
    // extra blanks belong to the name.
    size_t at = afterFields(line, 3);
    while (at < line.size() && isBlank(line[at])) ++at;
    entry.name = line.substr(at);
    return !entry.name.empty();
}

}  // namespace

LineForm readListingLine(const std::string& line, int64_t now, ListingEntry& entry) {
    entry = ListingEntry{};
    // The fields come from xfrExtract, whose line ends at the first CR; the
    // name must come from that same line, not from what follows the CR.
    const std::string seen = line.substr(0, line.find_first_of(std::string("\r\0", 2)));
    // The parsers get both strings: `text` with a line end for xfrExtract, and `seen` for cutting
    // out the name with its blanks intact.
    const std::string text = seen + "\r\n";
    bool badSize = false;
    if (parseUnix(seen, text, now, entry, badSize)) return LineForm::Entry;
    // parseUnix may have filled in a size, time or type before it failed.
    entry = ListingEntry{};
    if (parseDos(seen, text, entry, badSize)) return LineForm::Entry;
    entry = ListingEntry{};
    return badSize ? LineForm::UnreadableSize : LineForm::Other;
}

bool parseListingLine(const std::string& line, int64_t now, ListingEntry& entry) {
    return readListingLine(line, now, entry) == LineForm::Entry;
}

namespace {

// Each line of a listing text in turn. A line ends at LF, CR LF or a CR
// alone, as xfrExtract ends one at every CR: a name never holds a CR, so
// mget cannot split it in two. A NUL ends the line: what follows it up to
// the line end is no name.
template <typename Reader>
void forEachLine(const std::string& text, Reader read) {
    // Blank lines are handed on too, as empty strings; the reader has to sort them out.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // CR LF is stepped over as one line end, so it yields no extra blank line. When no line
        // end is left, `end` is the text's length, where compare is still valid, and `start` moves
        // past it to end the loop.
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        line.resize(std::min(line.find('\0'), line.size()));
        read(line);
    }
}

std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::vector<ListingEntry> parseListing(const std::string& text, int64_t now, std::vector<std::string>& unreadable) {
    std::vector<ListingEntry> entries;
    forEachLine(text, [&](const std::string& line) {
        ListingEntry entry;
        const LineForm form = readListingLine(line, now, entry);
        // Lines are added behind whatever the caller's list already holds; it is not cleared
        // first.
        if (form == LineForm::UnreadableSize) unreadable.push_back(line);
        if (form == LineForm::Entry && entry.name != "." && entry.name != "..") {
            entries.push_back(std::move(entry));
        }
    });
    return entries;
}

bool readStamp(const std::string& text, int64_t& seconds) {
    // Exactly 14 digits, so each piece read below is short enough for std::stoi. `seconds` is left
    // untouched on failure.
    if (text.size() != 14 || !allDigits(text)) return false;
    auto number = [&](size_t at, size_t length) { return std::stoi(text.substr(at, length)); };
    const int year = number(0, 4);
    const int month = number(4, 2);
    const int day = number(6, 2);
    const int hour = number(8, 2);
    const int minute = number(10, 2);
    const int second = number(12, 2);
    // Second 60 is let through for leap seconds. Being added after the conversion, it gives the
    // first second of the next minute.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return false;
    }
    // "20240102123000" becomes 1704198600.
    seconds = utcSeconds(year, month - 1, day, hour, minute) + second;
    return true;
}

std::string formatStamp(int64_t seconds) {
    const std::time_t value = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&value, &parts);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

LineForm readMachineLine(const std::string& line, ListingEntry& entry) {
    entry = ListingEntry{};
    // The length 2 is needed: built from a plain literal, the set would end at the zero byte and
    // hold only the CR.
    const std::string seen = line.substr(0, line.find_first_of(std::string("\r\0", 2)));
    const std::string text = seen + "\r\n";
    entry.name = field(text, XFR_FACT_NAME);
    const std::string type = lowerCase(field(text, XFR_FACT_TYPE));
    // A line without a type is none of MLSD's (a LIST line reads so).
    if (entry.name.empty() || type.empty() || type == "cdir" || type == "pdir") return LineForm::Other;
    // The text is in lower case by now, so the comparisons are too. rfind from position 0 tests
    // for a prefix, so a link type with its target behind it matches as well.
    entry.type = type == "file"                              ? EntryType::File
                 : type == "dir"                             ? EntryType::Directory
                 : type.rfind("os.unix=slink", 0) == 0 ? EntryType::Link
                                                             : EntryType::Other;
    // Directories and other types may come without a size and are kept with 0; only a file needs
    // one. The reset drops digits left by a number that was too long.
    if (!readSize(field(text, XFR_FACT_SIZE), entry.size)) {
        entry.size = 0;
        if (entry.type == EntryType::File) return LineForm::UnreadableSize;
    }
    entry.precision = readStamp(field(text, XFR_FACT_MODIFY), entry.time) ? 1 : 0;
    if (entry.precision == 0) entry.time = 0;
    return LineForm::Entry;
}

std::vector<ListingEntry> parseMachineListing(const std::string& text, std::vector<std::string>& unreadable,
                                              size_t& readLines) {
    std::vector<ListingEntry> entries;
    readLines = 0;
    forEachLine(text, [&](const std::string& line) {
        ListingEntry entry;
        const LineForm form = readMachineLine(line, entry);
        // cdir and pdir are MLSD lines too: they count, but are no entries.
        const std::string type = lowerCase(field(line.substr(0, line.find('\r')) + "\r\n", XFR_FACT_TYPE));
        // The type is read again because readMachineLine answers Other both for cdir and pdir and
        // for lines that are not MLSD at all. Files without a usable size count here too.
        if (form != LineForm::Other || type == "cdir" || type == "pdir") ++readLines;
        if (form == LineForm::UnreadableSize) unreadable.push_back(line);
        if (form == LineForm::Entry && entry.name != "." && entry.name != "..") entries.push_back(std::move(entry));
    });
    return entries;
}

std::vector<ListingEntry> parseListing(const std::string& text, int64_t now) {
    std::vector<std::string> unreadable;
    return parseListing(text, now, unreadable);
}

std::string cutAtNulBytes(const std::string& text) {
    std::string kept;
    kept.reserve(text.size());
    bool cut = false;
    for (const char c : text) {
        // Only LF ends the cut, and it is tested before the character is kept, so the LF itself
        // stays. "a", NUL, "b", CR, LF, "c" becomes "a", LF, "c".
        if (c == '\n') cut = false;
        if (c == '\0') cut = true;
        if (!cut) kept += c;
    }
    return kept;
}

std::string unreadableSizeWarning(const std::string& line) {
    return "cannot read the size in the listing line '" + escapeServerText(line) + "': left out";
}

bool safeLocalName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        // Without the cast, bytes above 0x7f could be negative and count as control characters,
        // which would refuse names in UTF-8.
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    return true;
}

}  // namespace xfrclient
