// The facts of an MLSD or MLST line, read in place (local/facts.h).
#include "local/facts.h"

#include <cstring>

#include "xfr32.h"

namespace xfr {
namespace {

constexpr size_t kModifyDigits = 14;  // YYYYMMDDHHMMSS
constexpr size_t kUnixModeDigitsMax = 7;
constexpr char kLargestSize[] = "18446744073709551615";  // 2^64 - 1
constexpr size_t kSizeDigitsMax = sizeof kLargestSize - 1;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool decimal(char c) { return c >= '0' && c <= '9'; }

bool sameName(const char* text, size_t length, const char* name) {
    if (std::strlen(name) != length) return false;
    for (size_t i = 0; i < length; ++i) {
        if (lower(text[i]) != lower(name[i])) return false;
    }
    return true;
}

const char* findSpace(const char* from, const char* end) {
    return static_cast<const char*>(std::memchr(from, ' ', static_cast<size_t>(end - from)));
}

// Whether [from, end) up to its first space holds a '=': the facts of an entry.
bool factsAhead(const char* from, const char* end) {
    const char* space = findSpace(from, end);
    const char* stop = space != nullptr ? space : end;
    return std::memchr(from, '=', static_cast<size_t>(stop - from)) != nullptr;
}

bool allDecimal(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (!decimal(text[i])) return false;
    }
    return true;
}

int twoDigits(const char* text) { return (text[0] - '0') * 10 + (text[1] - '0'); }

bool leapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

// YYYYMMDDHHMMSS of a real date and time (a second of 60 for a leap
// second), then nothing or '.' and one digit or more.
bool validModify(const char* value, size_t length) {
    if (length < kModifyDigits || !allDecimal(value, kModifyDigits)) return false;
    if (length > kModifyDigits) {
        if (value[kModifyDigits] != '.' || length == kModifyDigits + 1) return false;
        if (!allDecimal(value + kModifyDigits + 1, length - kModifyDigits - 1)) return false;
    }
    const int year = twoDigits(value) * 100 + twoDigits(value + 2);
    const int month = twoDigits(value + 4);
    if (month < 1 || month > 12) return false;
    const int day = twoDigits(value + 6);
    return day >= 1 && day <= daysInMonth(year, month) && twoDigits(value + 8) <= 23 &&
           twoDigits(value + 10) <= 59 && twoDigits(value + 12) <= 60;
}

// The digits of a size without their leading zeros (one zero for 0); false
// for anything but digits, and for a value beyond 64 bits.
bool sizeDigits(const char*& value, size_t& length) {
    if (length == 0 || !allDecimal(value, length)) return false;
    while (length > 1 && *value == '0') {
        ++value;
        --length;
    }
    if (length > kSizeDigitsMax) return false;
    return length < kSizeDigitsMax || std::memcmp(value, kLargestSize, kSizeDigitsMax) <= 0;
}

bool octalMode(const char* value, size_t length) {
    if (length == 0 || length > kUnixModeDigitsMax) return false;
    for (size_t i = 0; i < length; ++i) {
        if (value[i] < '0' || value[i] > '7') return false;
    }
    return true;
}

const char* factNameOf(int32_t code) {
    switch (code) {
        case XFR_FACT_TYPE: return "type";
        case XFR_FACT_SIZE: return "size";
        case XFR_FACT_MODIFY: return "modify";
        case XFR_FACT_PERM: return "perm";
        case XFR_FACT_UNIQUE: return "unique";
        case XFR_FACT_UNIX_MODE: return "unix.mode";
        default: return nullptr;
    }
}

}  // namespace

FactsEntry splitFactsEntry(const char* line, size_t length) {
    const char* at = line;
    const char* const end = line + length;
    // MLST's indentation: one space before facts, or before the space of an
    // entry without facts.
    if (end - at >= 2 && at[0] == ' ' && (at[1] == ' ' || factsAhead(at + 1, end))) ++at;
    FactsEntry entry{at, 0, end, 0};
    const char* space = findSpace(at, end);
    if (space == nullptr) {
        entry.factsLength = static_cast<size_t>(end - at);
        return entry;
    }
    entry.factsLength = static_cast<size_t>(space - at);
    entry.name = space + 1;
    entry.nameLength = static_cast<size_t>(end - entry.name);
    return entry;
}

bool findFact(const FactsEntry& entry, const char* factName, const char*& value, size_t& valueLength) {
    const char* at = entry.facts;
    const char* const end = entry.facts + entry.factsLength;
    while (at < end) {
        const char* semicolon = static_cast<const char*>(std::memchr(at, ';', static_cast<size_t>(end - at)));
        const char* pieceEnd = semicolon != nullptr ? semicolon : end;
        const char* equals = static_cast<const char*>(std::memchr(at, '=', static_cast<size_t>(pieceEnd - at)));
        if (equals != nullptr && sameName(at, static_cast<size_t>(equals - at), factName)) {
            value = equals + 1;
            valueLength = static_cast<size_t>(pieceEnd - value);
            return true;
        }
        at = pieceEnd + (semicolon != nullptr ? 1 : 0);
    }
    return false;
}

bool isFactCode(int32_t field) { return field <= XFR_FACT_NAME && field >= XFR_FACT_UNIX_MODE; }

bool factText(const char* line, size_t length, int32_t code, const char*& text, size_t& textLength) {
    const FactsEntry entry = splitFactsEntry(line, length);
    if (code == XFR_FACT_NAME) {
        text = entry.name;
        textLength = entry.nameLength;
        return textLength > 0;
    }
    const char* name = factNameOf(code);
    if (name == nullptr || !findFact(entry, name, text, textLength)) return false;
    switch (code) {
        case XFR_FACT_SIZE: return sizeDigits(text, textLength);
        case XFR_FACT_MODIFY:
            if (!validModify(text, textLength)) return false;
            textLength = kModifyDigits;
            return true;
        case XFR_FACT_UNIX_MODE: return octalMode(text, textLength);
        default: return textLength > 0;
    }
}

}  // namespace xfr
