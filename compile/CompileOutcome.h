#pragma once

#include "platform/process/ProcessRunner.h"
#include "platform/report/Report.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The reports a compile of one file can come to, each with what goes with it
// (the console's record, the beep). file: the source's path on disk.
namespace CompileOutcome {
Report nodeMissing();
Report compilerMissing();
Report succeeded(const QByteArray &file);
// Nothing can name such a file to Node, so the compiler is not run for it.
Report nameNotUtf8(const QByteArray &file);
// Node ran something that ended well but was no compiler.
Report wroteNoOutput(const QByteArray &file);
// The user ended a compile of this one file that did not finish.
Report stoppedBeforeTheEnd(const QByteArray &file, const ProcessResult &result,
                           const std::optional<QString> &linkedFolder);
// A run of one file that did not end well, nor was stopped. node: the "node"
// path the run used.
Report failed(const QString &node, const QByteArray &file, const ProcessResult &result,
              const std::optional<QString> &linkedFolder);
// The run failed on the compiler script itself, which is no compiler: a file
// that is not the CoffeeScript compiler, set as "coffee" in Preferences (or
// the folder's own, when own).
Report notTheCompiler(const QString &coffee, bool own, const QByteArray &file, const ProcessResult &result);
// Whether where a failed run's message points is the script the run gave
// Node, links followed, rather than the source it was to compile.
bool namesTheScript(const SourceLocation &location, const QByteArray &script);
} // namespace CompileOutcome

// Node makes even a relative name absolute through the path of its working
// folder, which it reads as UTF-8; the kernel's link to the working folder is
// text, and leads to the folder itself.
inline constexpr char workingFolderLink[] = "/proc/self/cwd/";

// What a person is shown of a path on disk.
QString shownPath(const QByteArray &path);
