// What the server says it offers: FEAT once per session after the login,
// and OPTS UTF8 ON where it lists UTF8. Only when a setting asks for them
// (XFR_SET_READ_FEATURES, XFR_SET_MACHINE_LISTING, XFR_SET_UTF8); with all
// three off the login sends what it always sent.
#pragma once

#include <cstdint>

#include "core/channel.h"

namespace xfr {

// Whether the login's end reads FEAT: one of the three settings is on.
bool featuresWanted(const ChannelRecord& record);

// The XFR_FEATURE_* bits of a FEAT reply: its code and its text as the reply
// reader keeps it (every line with its line end). Only a 211 reply lists
// features (XFR_FEATURE_KNOWN, also for a 211 of one line and no list);
// any other gives 0. The lines between the first and the final one are read
// one feature each: blanks and tabs before it, any case, a "211-" before it
// (a server that repeats the code), arguments behind it; an unknown feature,
// a line of no feature and a line without its line end (the tail of a reply
// cut to the reader's buffer) add nothing. Reads no further than length and
// than a zero byte.
uint32_t parseFeatures(int32_t replyCode, const char* text, uint32_t length);

// The features found, as a space-separated list of their names for the log
// ("EPSV EPRT MLST"): at most size - 1 characters and a zero.
void formatFeatureNames(uint32_t features, char* out, uint32_t size);

}  // namespace xfr
