// The facts of one line of an MLSD listing or of an MLST reply ("type=file;
// size=1234;modify=20240101120000; name"), read in place: every result
// points into the caller's line, nothing is copied or allocated.
//
// The line's entry is its facts, one space, its name. One space before the
// entry is taken off when the facts follow it (or a second space, the entry
// of no facts): that is how an MLST reply indents its entry. The facts are
// everything before the first space, pieces "name=value" ended by ';'
// (the last ';' may be missing); a fact's name is matched in any case, the
// first of a name counts, a piece without '=' is passed over. The name is
// everything behind that space up to the line's end, spaces and ';'
// included, as the bytes came; an entry that begins with its space has no
// facts, and one without a space has no name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xfr {

struct FactsEntry {
    const char* facts;
    size_t factsLength;
    const char* name;
    size_t nameLength;  // 0 without a name
};

// The entry of a line of length characters (no line end in it).
FactsEntry splitFactsEntry(const char* line, size_t length);

// The value of the fact called factName (in any case): true, and value and
// valueLength, when the facts hold it.
bool findFact(const FactsEntry& entry, const char* factName, const char*& value, size_t& valueLength);

// Whether field is one of the XFR_FACT_* codes of xfrExtract.
bool isFactCode(int32_t field);

// What xfrExtract gives for a fact code on a line: true and the text (a
// part of the line) when the line has the fact and its value is usable;
// false when not. A size is decimal digits of at most 2^64 - 1 (given
// without its leading zeros), a modify time 14 digits of a valid date and
// time with an optional fraction (given without it), a UNIX.mode 1 to 7
// octal digits; the other facts are given as they came.
bool factText(const char* line, size_t length, int32_t code, const char*& text, size_t& textLength);

}  // namespace xfr
