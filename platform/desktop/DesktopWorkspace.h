#pragma once

#include "platform/desktop/Workspace.h"

class ProblemReporter;

// Opens folders the way this desktop does. An application here is a desktop
// entry (a .desktop file, or its id as installed) or an executable (a path, or
// a name found on PATH). The folder always reaches the application as one whole
// argument: nothing in the application's name is ever read by a shell.
class DesktopWorkspace : public Workspace {
public:
    // reporter: told of a launch that could not happen; may be null.
    explicit DesktopWorkspace(ProblemReporter *reporter = nullptr);

    void openFile(const QString &path, const std::optional<QString> &application) override;

private:
    void tell(const QString &text);

    ProblemReporter *reporter_;
};
