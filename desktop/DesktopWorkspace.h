#pragma once

#include "platform/desktop/Workspace.h"

#include <QStringList>

class ProblemReporter;

// Opens folders and files the way this desktop does. An application here is a
// desktop entry (a .desktop file, or its id as installed) or an executable (a
// path, or a name found on PATH). The path always reaches the application as
// one whole argument: nothing in the application's name is ever read by a
// shell.
class DesktopWorkspace : public Workspace {
public:
    // reporter: told of a launch that could not happen; may be null.
    explicit DesktopWorkspace(ProblemReporter *reporter = nullptr);

    void openFile(const QString &path, const std::optional<QString> &application) override;
    void openFileAt(const QString &path, const std::optional<SourcePosition> &position,
                    const std::optional<QString> &application) override;

    // The arguments that open the file at path at position in the editor that
    // program starts (its file name tells which); nothing for an editor whose
    // command line is not known to take a position, or a path that is not
    // absolute (and so could be read as an option).
    static std::optional<QStringList> positionArguments(const QString &program, const QString &path,
                                                        const SourcePosition &position);

private:
    void open(const QString &path, const std::optional<SourcePosition> &position,
              const std::optional<QString> &application);
    void tell(const QString &text);

    ProblemReporter *reporter_;
};
