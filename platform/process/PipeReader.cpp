/*
 * Drains a non-blocking pipe in chunks until the budget, the data or the pipe ends, keeping output
 * up to the cap and counting the rest.
 */
#include "platform/process/PipeReader.h"

#include <algorithm>
#include <cerrno>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr qsizetype readChunk = 256 * 1024;

} // namespace

void PipeReader::readAvailable(qsizetype budget)
{
    while (open_ && budget > 0) {
        const qsizetype room = cap_ - output_.size();
        const qsizetype chunk = std::min(budget, readChunk);
        ssize_t count;
        if (room > 0) {
            // With a cap of 100, 90 bytes kept and 50 waiting, this read takes 10; the next puts
            // 40 in scratch_ and adds them to cut_.
            const qsizetype want = std::min(chunk, room);
            const qsizetype before = output_.size();
            output_.resize(before + want);
            count = ::read(fd_, output_.data() + before, size_t(want));
            output_.resize(before + std::max<ssize_t>(count, 0));
        } else {
            scratch_.resize(readChunk);
            count = ::read(fd_, scratch_.data(), size_t(chunk));
            cut_ += std::max<ssize_t>(count, 0);
        }
        if (count > 0) {
            budget -= count;
        } else if (count == 0) {
            // Zero bytes means every write end is closed.
            open_ = false;
        } else if (errno != EINTR) {
            // EAGAIN: drained for now. Anything else: nothing more can come.
            if (errno != EAGAIN)
                open_ = false;
            return;
        }
    }
}

qsizetype PipeReader::pending() const
{
    int bytes = 0;
    // A failed query counts as an empty pipe.
    return ::ioctl(fd_, FIONREAD, &bytes) == 0 ? bytes : 0;
}
