// The unit tests that drive the request loop or a handover in this process
// point its standard input or output at a pipe or socket of their own; these
// put the stream back and read what was written.
#pragma once

#include <string>
#include <unistd.h>

// Standard input or output (`stream`) pointed at `to` while this lives, and
// put back when it ends or at restore(), whichever comes first: a test that
// stops at a failed ASSERT must not leave a later test reading or writing
// through its pipe.
class StreamRedirect {
public:
    StreamRedirect(int stream, int to) : stream_(stream), saved_(dup(stream))
    {
        ok_ = saved_ >= 0 && dup2(to, stream) == stream;
    }
    ~StreamRedirect() { restore(); }
    StreamRedirect(const StreamRedirect&) = delete;
    StreamRedirect& operator=(const StreamRedirect&) = delete;

    // Whether the stream was pointed at its new descriptor.
    bool ok() const { return ok_; }

    // Puts the stream back now (once: later calls do nothing).
    void restore()
    {
        if (saved_ < 0) return;
        dup2(saved_, stream_);
        close(saved_);
        saved_ = -1;
    }

private:
    int stream_;
    int saved_;
    bool ok_ = false;
};

// Everything `fd` gives until its end; every writer must have closed it.
inline std::string readToEnd(int fd)
{
    std::string bytes;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, size_t(n));
    return bytes;
}
