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

// One line, without its line end. False for a line of neither form
// ("total 12", a blank line, an unknown form). `now` gives the year of
// Unix dates that show a time instead of a year.
bool parseListingLine(const std::string& line, int64_t now, ListingEntry& entry);

// Every entry of a LIST text (lines ending in CR LF or LF), "." and ".."
// left out, in the listing's order.
std::vector<ListingEntry> parseListing(const std::string& text, int64_t now);

// A name from a server that is safe as a local name in the target
// directory: not empty, not "." or "..", without '/', '\' or a control
// character.
bool safeLocalName(const std::string& name);

}  // namespace xfrclient
