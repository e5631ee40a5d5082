#pragma once

#include "platform/files/FileSystem.h"

#include <QByteArray>

// The file system as the kernel gives it: the deep walk reads directories with
// getdents64 and stats each entry relative to its directory's descriptor, so a
// walk of a large tree costs little more than the system calls themselves.
class PosixFileSystem : public FileSystem {
public:
    PosixFileSystem() = default;
    ~PosixFileSystem() override = default;

    void enumerate(const QByteArray &root, const Visitor &visit) const override;
    bool exists(const QByteArray &path) const override;
    bool isDirectory(const QByteArray &path) const override;
};
