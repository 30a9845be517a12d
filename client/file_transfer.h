// Single downloads and uploads on channel 0, driven step by step for the
// progress line: resumed ones (get -c, put -c), standard output and input
// ("-"), and sizes of any width.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "options.h"
#include "progress.h"

namespace xfrclient {

class Session;

// Where progress goes and how it looks.
struct Display {
    std::FILE* out = stdout;
    ProgressStyle style = ProgressStyle::Summary;
    int width = 80;
};
// On standard error when standard output carries the data.
Display displayFor(const ClientSettings& settings, bool dataOnStdout);

// SIZE through xfrCommand, the number read from the reply itself, so that
// sizes past the 32-bit result of xfrGetFileSize come out whole. -1 when
// the server gives none; then `code` holds the library's code.
int64_t remoteSize(int32_t channel, const std::string& name, int32_t& code);

// get [-c] REMOTE [LOCAL|-]. The exit status.
int getFile(Session& session, const std::string& remote, const std::optional<std::string>& local, bool resume);
// put [-c] LOCAL|- [REMOTE]. The exit status.
int putFile(Session& session, const std::string& local, const std::optional<std::string>& remote, bool resume);

}  // namespace xfrclient
