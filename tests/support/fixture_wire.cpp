/*
 * Turns messages and fixture steps into text and back for a descriptor. A message is one line of
 * space-separated fields with awkward bytes percent-escaped. Lists and steps that must fit into
 * one field are packed as length-prefixed items, which can nest because the lengths make escaping
 * needless. The decoders return false on malformed text, and readMessage turns a bad line into a
 * failed read.
 */
#include "support/fixture_wire.h"

#include <cstdio>
#include <cstdlib>

namespace xfr::test::wire {

namespace {

using Kind = Step::Kind;

// Space and newline fall outside the kept range because they separate fields and messages; '%' is
// escaped because it starts an escape.
bool keptAsIs(unsigned char c) { return c > 0x20 && c < 0x7f && c != '%'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool toNumber(const std::string& text, long& value) {
    // The whole text must be a number, so "12x" fails. Negative values pass, and callers that
    // can't use them check for themselves.
    if (text.empty() || text.size() > 10) return false;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return end != nullptr && *end == '\0';
}

// unpackSteps refuses kinds above this before casting, so a kind added after Group needs this
// bound moved.
constexpr int kLastKind = static_cast<int>(Kind::Group);

}  // namespace

std::string encodeMessage(const Fields& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += ' ';
        for (char c : fields[i]) {
            // The unsigned value keeps bytes above 0x7f to two digits: 0xE9 becomes "%E9", which
            // with its terminator fills escape exactly.
            const unsigned char byte = static_cast<unsigned char>(c);
            if (keptAsIs(byte)) {
                line += c;
            } else {
                char escape[4];
                std::snprintf(escape, sizeof escape, "%%%02X", byte);
                line += escape;
            }
        }
    }
    return line + "\n";
}

bool decodeMessage(const std::string& line, Fields& fields) {
    // Starting with one empty field means an empty line decodes to one empty field, so a message
    // of no fields doesn't come back as none.
    fields.assign(1, std::string());
    size_t end = line.size();
    if (end > 0 && line[end - 1] == '\n') --end;
    for (size_t i = 0; i < end; ++i) {
        const char c = line[i];
        if (c == ' ') {
            fields.emplace_back();
        } else if (c == '%') {
            // Both digits must lie before the newline. "%41" gives 4 * 16 + 1 = 65, while "%4" is
            // refused.
            if (i + 2 >= end) return false;
            const int high = hexValue(line[i + 1]), low = hexValue(line[i + 2]);
            if (high < 0 || low < 0) return false;
            fields.back() += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            fields.back() += c;
        }
    }
    return true;
}

std::string packList(const std::vector<std::string>& items) {
    std::string packed;
    // {"ab", ""} becomes "2:ab0:"; an empty list becomes an empty string.
    for (const std::string& item : items) packed += std::to_string(item.size()) + ":" + item;
    return packed;
}

bool unpackList(const std::string& packed, std::vector<std::string>& items) {
    items.clear();
    size_t at = 0;
    while (at < packed.size()) {
        const size_t colon = packed.find(':', at);
        if (colon == std::string::npos) return false;
        long length = 0;
        // The length is checked against the bytes after the colon before it is used. In "2:ab0:"
        // the first colon is at 1, leaving 4 bytes for a length of 2, and the next item starts at
        // 4.
        if (!toNumber(packed.substr(at, colon - at), length) || length < 0 ||
            static_cast<size_t>(length) > packed.size() - colon - 1) {
            return false;
        }
        items.push_back(packed.substr(colon + 1, static_cast<size_t>(length)));
        at = colon + 1 + static_cast<size_t>(length);
    }
    return true;
}

std::string packSteps(const std::vector<Step>& steps) {
    std::vector<std::string> packed;
    for (const Step& step : steps) {
        // unpackSteps reads these six parts by position, so both must change together. Nested
        // steps recurse until a step has none.
        packed.push_back(packList({std::to_string(static_cast<int>(step.kind)), step.text,
                                   std::to_string(step.ms), step.peer == Peer::Foreign ? "1" : "0",
                                   packList(step.pieces), packSteps(step.steps)}));
    }
    return packList(packed);
}

bool unpackSteps(const std::string& packed, std::vector<Step>& steps) {
    steps.clear();
    std::vector<std::string> items;
    if (!unpackList(packed, items)) return false;
    for (const std::string& item : items) {
        std::vector<std::string> parts;
        long kind = 0, ms = 0;
        // The count is checked first, so the indexing that follows stays in range.
        if (!unpackList(item, parts) || parts.size() != 6 || !toNumber(parts[0], kind) || kind < 0 ||
            kind > kLastKind || !toNumber(parts[2], ms)) {
            return false;
        }
        Step step{static_cast<Kind>(kind), parts[1], {}, static_cast<int>(ms),
                  parts[3] == "1" ? Peer::Foreign : Peer::Local, {}};
        // On failure, steps may already hold the ones unpacked earlier.
        if (!unpackList(parts[4], step.pieces) || !unpackSteps(parts[5], step.steps)) return false;
        steps.push_back(std::move(step));
    }
    return true;
}

bool sendMessage(int fd, const Fields& fields, Deadline deadline, std::string& error) {
    return sendAll(fd, encodeMessage(fields), deadline, -1, error);
}

ReadResult readMessage(int fd, LineReader& reader, Fields& fields, Deadline deadline, int stopFd,
                       std::string& error) {
    std::string line;
    const ReadResult result = reader.readLine(fd, line, deadline, stopFd, error);
    // Results other than Data pass straight through and leave fields untouched.
    if (result != ReadResult::Data) return result;
    if (!decodeMessage(line, fields)) {
        error = "malformed message " + quotedBytes(line);
        return ReadResult::Failed;
    }
    return result;
}

}  // namespace xfr::test::wire
