// The two readers of what today's servers add: the facts of an MLSD or MLST
// line through xfrExtract's fact codes, and the FEAT reply's features. Each
// against a reference written from the documented rules (local/facts.h,
// ftp/features.h, docs/functions.md):
//
// - facts: the line is xfrExtract's (a CR ends it; none: nothing written);
//   one space before the entry is MLST's indentation when a second space or
//   a run holding '=' follows; the facts are the run before the first space,
//   split at ';', each "name=value" matched in any case, the first counting;
//   the name is what follows that space. Size: digits, leading zeros off, at
//   most 2^64 - 1; modify: 14 digits of a real date and time, an optional
//   '.' and digits, given as the 14; UNIX.mode: 1 to 7 octal digits; the
//   others as they came; anything else 0 and an empty text. At most `size`
//   characters and a zero.
// - features: only code 211 gives XFR_FEATURE_KNOWN; every whole line (its
//   LF there) but an opening one that starts with a digit and a final one
//   (three digits, then a space or nothing) names one feature by its first
//   word after blanks and an optional "ddd-"; REST needs STREAM behind it,
//   AUTH a TLS among its mechanisms.
//
// Input: a byte that picks the reader and its code, a line number and a size
// (signed bytes), then the text.
#include <cstdint>
#include <string>
#include <vector>

#include "ftp/features.h"
#include "fuzz_support.h"
#include "xfr32.h"

namespace {

constexpr char kFill = '\x5A';

std::string lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool digitsOnly(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool realModify(const std::string& value) {
    if (value.size() < 14 || !digitsOnly(value.substr(0, 14))) return false;
    if (value.size() > 14 && (value[14] != '.' || !digitsOnly(value.substr(15)))) return false;
    const int year = std::stoi(value.substr(0, 4));
    const int month = std::stoi(value.substr(4, 2));
    const int day = std::stoi(value.substr(6, 2));
    if (month < 1 || month > 12 || day < 1) return false;
    int days = 31;
    if (month == 4 || month == 6 || month == 9 || month == 11) days = 30;
    if (month == 2) days = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 29 : 28;
    return day <= days && std::stoi(value.substr(8, 2)) < 24 && std::stoi(value.substr(10, 2)) < 60 &&
           std::stoi(value.substr(12, 2)) <= 60;
}

// The fact's text, or "" for none.
std::string referenceFact(std::string entry, int32_t code) {
    if (entry.size() >= 2 && entry[0] == ' ') {
        const std::string rest = entry.substr(1);
        if (rest[0] == ' ' || rest.substr(0, rest.find(' ')).find('=') != std::string::npos) entry = rest;
    }
    const size_t space = entry.find(' ');
    const std::string facts = entry.substr(0, space);
    if (code == XFR_FACT_NAME) return space == std::string::npos ? "" : entry.substr(space + 1);
    const char* names[] = {"type", "size", "modify", "perm", "unique", "unix.mode"};
    if (code > XFR_FACT_TYPE || code < XFR_FACT_UNIX_MODE) return "";
    const std::string wanted = names[XFR_FACT_TYPE - code];
    std::string value;
    bool found = false;
    size_t at = 0;
    while (!found && at < facts.size()) {
        size_t end = facts.find(';', at);
        if (end == std::string::npos) end = facts.size();
        const std::string piece = facts.substr(at, end - at);
        const size_t equals = piece.find('=');
        if (equals != std::string::npos && lowered(piece.substr(0, equals)) == wanted) {
            value = piece.substr(equals + 1);
            found = true;
        }
        at = end + 1;
    }
    if (!found) return "";
    if (code == XFR_FACT_SIZE) {
        if (!digitsOnly(value)) return "";
        const size_t first = value.find_first_not_of('0');
        value = first == std::string::npos ? "0" : value.substr(first);
        if (value.size() > 20 || (value.size() == 20 && value > "18446744073709551615")) return "";
        return value;
    }
    if (code == XFR_FACT_MODIFY) return realModify(value) ? value.substr(0, 14) : "";
    if (code == XFR_FACT_UNIX_MODE) {
        if (value.empty() || value.size() > 7 || value.find_first_not_of("01234567") != std::string::npos) return "";
    }
    return value;
}

void checkFacts(int32_t code, int32_t line, int32_t limit, const std::string& text) {
    const std::string whole = text.substr(0, text.find('\0'));
    // The line, xfrExtract's way; written says whether the buffer is.
    bool written = !whole.empty() && line > 0 && limit >= 0;
    std::string content;
    size_t start = 0;
    for (int32_t n = 1; written; ++n) {
        const size_t cr = whole.find('\r', start);
        if (cr == std::string::npos) {
            written = false;
            break;
        }
        if (n == line) {
            content = whole.substr(start, cr - start);
            break;
        }
        start = cr + 1;
        if (start < whole.size() && whole[start] == '\n') ++start;
    }
    const std::string expected = written ? referenceFact(content, code).substr(0, static_cast<size_t>(limit)) : "";

    std::vector<char> textBuffer(text.begin(), text.end());
    textBuffer.push_back('\0');
    std::vector<char> buffer(limit >= 0 ? static_cast<size_t>(limit) + 1 : 1, kFill);
    const int32_t result = xfrExtract(textBuffer.data(), line, code, buffer.data(), limit);
    const std::string where = "code " + std::to_string(code) + " line " + std::to_string(line) + " size " +
                              std::to_string(limit) + " text '" + xfrfuzz::printable(text) + "'";
    if (!written) {
        FUZZ_CHECK(result == 0, where + ": result " + std::to_string(result) + " where nothing is written");
        for (char c : buffer) FUZZ_CHECK(c == kFill, where + ": buffer written");
        return;
    }
    FUZZ_CHECK(result == static_cast<int32_t>(expected.size()) &&
                   std::string(buffer.data(), expected.size()) == expected && buffer[expected.size()] == '\0',
               where + ": got " + std::to_string(result) + " '" +
                   xfrfuzz::printable(std::string(buffer.data(), buffer.size())) + "', expected '" +
                   xfrfuzz::printable(expected) + "'");
}

std::vector<std::string> words(const std::string& text, const std::string& separators) {
    std::vector<std::string> found;
    size_t at = 0;
    while ((at = text.find_first_not_of(separators, at)) != std::string::npos) {
        const size_t end = text.find_first_of(separators, at);
        found.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end;
    }
    return found;
}

uint32_t referenceFeature(std::string line) {
    line.erase(0, line.find_first_not_of(" \t") == std::string::npos ? line.size() : line.find_first_not_of(" \t"));
    if (line.size() >= 4 && digitsOnly(line.substr(0, 3)) && line[3] == '-') line.erase(0, 4);
    std::vector<std::string> parts = words(line, " \t");
    if (parts.empty()) return 0;
    const std::string keyword = lowered(parts[0]);
    if (keyword == "rest") return parts.size() > 1 && lowered(parts[1]) == "stream" ? XFR_FEATURE_REST_STREAM : 0;
    if (keyword == "auth") {
        const std::string rest = line.substr(line.find_first_of(" \t") == std::string::npos ? line.size()
                                                                                           : line.find_first_of(" \t"));
        for (const std::string& mechanism : words(rest, " \t;,")) {
            if (lowered(mechanism) == "tls") return XFR_FEATURE_AUTH_TLS;
        }
        return 0;
    }
    const struct {
        const char* name;
        uint32_t bit;
    } simple[] = {{"epsv", XFR_FEATURE_EPSV}, {"eprt", XFR_FEATURE_EPRT}, {"mlst", XFR_FEATURE_MLST},
                  {"mlsd", XFR_FEATURE_MLST}, {"utf8", XFR_FEATURE_UTF8}, {"size", XFR_FEATURE_SIZE},
                  {"mdtm", XFR_FEATURE_MDTM}, {"mfmt", XFR_FEATURE_MFMT}};
    for (const auto& feature : simple) {
        if (keyword == feature.name) return feature.bit;
    }
    return 0;
}

void checkFeatures(int32_t code, const std::string& text) {
    uint32_t expected = 0;
    if (code == 211) {
        expected = XFR_FEATURE_KNOWN;
        const std::string whole = text.substr(0, text.find('\0'));
        size_t start = 0;
        for (bool first = true;; first = false) {
            const size_t lf = whole.find('\n', start);
            if (lf == std::string::npos) break;
            std::string line = whole.substr(start, lf - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            start = lf + 1;
            const bool opening = first && !line.empty() && line[0] >= '0' && line[0] <= '9';
            const bool final = line.size() >= 3 && digitsOnly(line.substr(0, 3)) && (line.size() == 3 || line[3] == ' ');
            if (!opening && !final) expected |= referenceFeature(line);
        }
    }
    const uint32_t result = xfr::parseFeatures(code, text.data(), static_cast<uint32_t>(text.size()));
    FUZZ_CHECK(result == expected, "FEAT " + std::to_string(code) + " '" + xfrfuzz::printable(text) + "': got " +
                                       std::to_string(result) + ", expected " + std::to_string(expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    xfrfuzz::Input input(data, size);
    const uint8_t pick = input.byte();
    const int32_t line = static_cast<int8_t>(input.byte());
    const int32_t limit = static_cast<int8_t>(input.byte());
    const std::string text = input.rest();
    if ((pick & 0x80) == 0) {
        // -1000 to -1006, and -1007 beside them, which is no code.
        checkFacts(XFR_FACT_NAME - static_cast<int32_t>(pick & 7), line, limit, text);
    } else {
        static const int32_t kCodes[] = {211, 211, 211, 500, 502, 214, 200, 0};
        checkFeatures(kCodes[pick & 7], text);
    }
    return 0;
}
