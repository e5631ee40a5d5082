#pragma once

#include "support/TemporaryFolder.h"
#include <QString>

// A temporary folder tree for the watching tests, with the file operations
// the tests perform on it done through plain system calls, so that each is the
// one change a user's editor would make.
class ScratchTree {
public:
    ScratchTree();
    ScratchTree(const ScratchTree &) = delete;
    ScratchTree &operator=(const ScratchTree &) = delete;

    bool isValid() const { return dir_.isValid(); }
    // The canonical absolute path of the temporary folder.
    QString root() const { return root_; }
    // root() + "/" + relative, relative may be empty. Paths are NativePath
    // text: a name may hold bytes that are not UTF-8.
    QString path(const QString &relative) const;

    // Each returns whether it worked; relative paths are below root().
    bool mkdirs(const QString &relative) const;
    // Creates or truncates and writes.
    bool write(const QString &relative, const QByteArray &content = "x") const;
    // Writes at the start of an existing file without truncating or replacing it.
    bool rewriteInPlace(const QString &relative) const;
    // Sets the modification time to a new value.
    bool touch(const QString &relative) const;
    bool chmod(const QString &relative, int mode) const;
    bool remove(const QString &relative) const;
    bool removeTree(const QString &relative) const;
    bool rename(const QString &from, const QString &to) const;
    bool symlink(const QString &target, const QString &relative) const;

private:
    TemporaryFolder dir_;
    QString root_;
};
