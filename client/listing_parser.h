// Server listings (LIST) read into entries: the Unix form of "ls -l" and the
// DOS/Windows form, with fields taken out by the library's xfrExtract.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xfrclient {

enum class EntryType { File, Directory, Link, Other };

struct ListingEntry {
    std::string name;
    EntryType type = EntryType::Other;
    uint64_t size = 0;
    // Modification time in seconds since 1970 (read as UTC, which most
    // servers list), and how fine it is: 60 for "Jan 02 12:30", a day for
    // "Jan 02 2023" and DOS dates without a time.
    int64_t time = 0;
    int64_t precision = 60;
};

enum class LineForm {
    Entry,           // an entry of either form
    Other,           // "total 12", a blank line, an unknown form
    UnreadableSize,  // an entry but for its size (too long, not a number)
};

// One line, without its line end; a CR or a zero byte in it ends it there
// (what follows is no part of this line). `now` gives the year of Unix
// dates that show a time instead of a year. A line whose size cannot be
// read before its first complete date is UnreadableSize, whatever dates
// the name holds.
LineForm readListingLine(const std::string& line, int64_t now, ListingEntry& entry);
// True for an entry.
bool parseListingLine(const std::string& line, int64_t now, ListingEntry& entry);

// Every entry of a LIST text, "." and ".." left out, in the listing's
// order. Lines end at CR LF, LF or a CR alone (the library's xfrExtract
// ends a line at every CR); a NUL byte ends its line, not the text. The
// lines that are entries but for their size go to `unreadable`, so that the
// caller can name what it leaves out.
std::vector<ListingEntry> parseListing(const std::string& text, int64_t now);
std::vector<ListingEntry> parseListing(const std::string& text, int64_t now, std::vector<std::string>& unreadable);

// The text with each NUL byte and what follows it on its line taken out:
// a NUL ends its line, not the text (for names read as C strings).
std::string cutAtNulBytes(const std::string& text);

// The warning for such a line, the server's text made safe to print:
// "cannot read the size in the listing line '...': left out".
std::string unreadableSizeWarning(const std::string& line);

// A name from a server that is safe as a local name in the target
// directory: not empty, not "." or "..", without '/', '\' or a control
// character.
bool safeLocalName(const std::string& name);

}  // namespace xfrclient
