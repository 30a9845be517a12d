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
    // servers list), and how fine it is: 1 for an MLSD line's modify fact,
    // 60 for "Jan 02 12:30", a day for "Jan 02 2023" and DOS dates without
    // a time; 0 when the line gives no time.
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

// One MLSD line (facts, a space, the name), without its line end, read
// with the library's fact codes: type file, dir and OS.unix=slink (a link)
// are entries, the other types too (as EntryType::Other); cdir and pdir, a
// line without a type or a name are Other; a file without a
// usable size fact is UnreadableSize. The modify fact gives the time to the
// second (precision 1); without it the precision is 0.
LineForm readMachineLine(const std::string& line, ListingEntry& entry);

// Every entry of an MLSD text, with the line rules of parseListing; the
// files without a size go to `unreadable`. `readLines` counts the lines
// that were MLSD lines at all (entries, cdir, pdir), so that an empty
// directory can be told from a text of another form.
std::vector<ListingEntry> parseMachineListing(const std::string& text, std::vector<std::string>& unreadable,
                                              size_t& readLines);

// An MDTM or MFMT time, YYYYMMDDHHMMSS in UTC, to seconds since 1970 and back;
// false for text that is no such time.
bool readStamp(const std::string& text, int64_t& seconds);
std::string formatStamp(int64_t seconds);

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
