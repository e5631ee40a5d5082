#pragma once

#include <QByteArray>

#include <utility>

// Reads what a child's pipe holds now, without waiting for more, and keeps up
// to a cap of it. Past the cap the bytes are still read, so that the writer
// never blocks, and only counted.
class PipeReader {
public:
    PipeReader(int fd, qsizetype cap) : fd_(fd), cap_(cap) {}

    // Whether more may come: false once the writers are gone or reading failed.
    bool open() const { return open_; }
    QByteArray takeOutput() { return std::move(output_); }
    qint64 cut() const { return cut_; }

    // Reads up to budget bytes of what is in the pipe now.
    void readAvailable(qsizetype budget);
    // What the pipe holds right now; a writer that goes on adds to it.
    qsizetype pending() const;

private:
    int fd_;
    qsizetype cap_;
    bool open_ = true;
    QByteArray output_;
    QByteArray scratch_;
    qint64 cut_ = 0;
};
