#pragma once

#include "platform/files/NativePath.h"

#include <QTemporaryDir>

#include <cstdio>
#include <ftw.h>

// A temporary folder that is gone after the test, also when the test made
// names in it that are not UTF-8: Qt's own removal reads those names back as
// U+FFFD and cannot remove them, so every run would leave its folder behind.
class TemporaryFolder : public QTemporaryDir {
public:
    using QTemporaryDir::QTemporaryDir;
    ~TemporaryFolder()
    {
        if (isValid() && autoRemove())
            removeAllBelow(NativePath::toBytes(path()));
    }

    // Removes path and everything below it by the bytes of each name; true
    // when nothing is left.
    static bool removeAllBelow(const QByteArray &path)
    {
        return ::nftw(
                   path.constData(),
                   [](const char *entry, const struct stat *, int, struct FTW *) { return ::remove(entry); },
                   16, FTW_DEPTH | FTW_PHYS) == 0;
    }
};
