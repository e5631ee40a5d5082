#pragma once

#include <QString>

#include <optional>

// Opens paths in applications, as the desktop does.
class Workspace {
public:
    virtual ~Workspace() = default;
    // Opens path with application (a desktop entry file or id, an executable
    // path, or a bare name); with no application, with the desktop's default
    // for that path. The outcome is not reported.
    virtual void openFile(const QString &path, const std::optional<QString> &application) = 0;
};
