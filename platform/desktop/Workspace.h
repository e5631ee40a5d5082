#pragma once

#include <QString>

#include <optional>

// A place in a text file, as compilers give it: both counted from 1.
struct SourcePosition {
    int line = 1;
    int column = 1;
};

// Opens paths in applications, as the desktop does.
class Workspace {
public:
    virtual ~Workspace() = default;
    // Opens path with application (a desktop entry file or id, an executable
    // path, or a bare name); with no application, with the desktop's default
    // for that path. The outcome is not reported.
    virtual void openFile(const QString &path, const std::optional<QString> &application) = 0;
    // Opens the file at path as openFile does, at position where the
    // application's command line can be told one; otherwise the file alone.
    virtual void openFileAt(const QString &path, const std::optional<SourcePosition> &position,
                            const std::optional<QString> &application) = 0;
};
