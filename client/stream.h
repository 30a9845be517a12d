// The library reads and writes local files by name. What is no plain file
// for it (standard input and output, and a file resumed beyond the 32-bit
// offsets it takes) goes through a named pipe in a private temporary
// directory: the library opens the pipe by name, and the client moves the
// bytes between the pipe and the real source or sink between two driver
// steps. Nothing of the stream is stored on disk.
//
// The loop is one thread, so the library must never wait on the pipe: a
// download step writes at most one receive (under 16 KiB) and the client
// empties the pipe (64 KiB) after every step; before an upload step the
// pipe holds data, or its writing end is closed for the end of the stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xfrclient {

class StreamPipe {
public:
    StreamPipe() = default;
    ~StreamPipe();
    StreamPipe(const StreamPipe&) = delete;
    StreamPipe& operator=(const StreamPipe&) = delete;

    // Makes the directory (mode 0700) under $TMPDIR or /tmp, and the pipe.
    bool create(std::string& why);
    // The local directory and name to give the library.
    const std::string& directory() const { return directory_; }
    static const char* name() { return "stream"; }

    // Download: what the library writes goes to `sink`, from `offset` on
    // (-1: written in order, for a pipe or terminal).
    bool openForDownload(int sink, int64_t offset, std::string& why);
    // Moves all the pipe holds to the sink. False when the sink cannot be
    // written (why()).
    bool drain();

    // Upload: the library reads what `source` gives from `offset` on (-1:
    // read in order). Call libraryOpened() once xfrPutFile has returned.
    bool openForUpload(int source, int64_t offset, std::string& why);
    void libraryOpened();
    // Tops up the pipe before a step, waiting for the source only when the
    // pipe is empty. False when the source cannot be read (why()).
    bool feed();

    uint64_t moved() const { return moved_; }  // bytes through the pipe so far
    const std::string& why() const { return why_; }

private:
    bool fail(const std::string& what, int error);

    std::string directory_;
    std::string path_;
    int readEnd_ = -1;
    int writeEnd_ = -1;
    int peer_ = -1;  // the sink or the source
    int64_t offset_ = -1;
    uint64_t moved_ = 0;
    bool sourceEnded_ = false;
    std::vector<char> pending_;  // read from the source, not yet in the pipe
    size_t pendingAt_ = 0;
    std::string why_;
};

}  // namespace xfrclient
