#include "desktop/DesktopWorkspace.h"

#include "platform/desktop/ProblemReporter.h"
#include "platform/files/NativePath.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

// GLib's headers name struct members "signals", which Qt's keyword macro would
// rewrite.
#pragma push_macro("signals")
#undef signals
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <algorithm>
#include <initializer_list>
#include <memory>

namespace {

template <typename T> struct GObjectUnref {
    void operator()(T *object) const { g_object_unref(object); }
};
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

GObjectPtr<GDesktopAppInfo> desktopEntryWithId(const QString &id)
{
    // Ids are file names ("org.gnome.gedit.desktop"), but people write them
    // without the extension as often as with it.
    QStringList candidates{id};
    if (!id.endsWith(QLatin1String(".desktop")))
        candidates.append(id + QLatin1String(".desktop"));
    for (const QString &candidate : candidates) {
        if (GDesktopAppInfo *info = g_desktop_app_info_new(candidate.toUtf8().constData()))
            return GObjectPtr<GDesktopAppInfo>(info);
    }
    return nullptr;
}

// An entry's command line with the file, at position, put where the entry
// takes its files; nothing where the entry cannot be run that way, and GLib's
// own launch (which knows terminals and sandboxes) opens the file alone.
std::optional<QStringList> entryCommandAt(GDesktopAppInfo *entry, const QString &path,
                                          const SourcePosition &position)
{
    if (g_desktop_app_info_get_boolean(entry, "Terminal"))
        return std::nullopt;
    gchar *exec = g_desktop_app_info_get_string(entry, "Exec");
    if (!exec)
        return std::nullopt;
    // The desktop entry's own quoting rules, as GLib reads them; nothing is
    // run to split the line.
    gint count = 0;
    gchar **words = nullptr;
    const bool parsed = g_shell_parse_argv(exec, &count, &words, nullptr);
    g_free(exec);
    if (!parsed)
        return std::nullopt;
    QStringList command;
    for (gint i = 0; i < count; ++i)
        command.append(QString::fromUtf8(words[i]));
    g_strfreev(words);
    if (command.isEmpty())
        return std::nullopt;

    const std::optional<QStringList> fileArguments =
        DesktopWorkspace::positionArguments(command.first(), path, position);
    if (!fileArguments)
        return std::nullopt;
    QStringList expanded;
    bool placed = false;
    for (const QString &word : std::as_const(command)) {
        // A sandbox's launcher forwards the files between its markers; a
        // position there would be taken for a file.
        if (word.contains(QLatin1String("@@")))
            return std::nullopt;
        if (word == QLatin1String("%f") || word == QLatin1String("%F") || word == QLatin1String("%u") ||
            word == QLatin1String("%U")) {
            if (!placed)
                expanded += *fileArguments;
            placed = true;
            continue;
        }
        // Icon, name and entry location only dress the window.
        if (word == QLatin1String("%i") || word == QLatin1String("%c") || word == QLatin1String("%k"))
            continue;
        QString plain;
        for (qsizetype at = 0; at < word.size(); ++at) {
            if (word.at(at) != QLatin1Char('%')) {
                plain.append(word.at(at));
                continue;
            }
            if (at + 1 < word.size() && word.at(at + 1) == QLatin1Char('%'))
                plain.append(QLatin1Char('%'));
            else if (at + 1 < word.size() && QStringLiteral("fFuU").contains(word.at(at + 1)))
                return std::nullopt; // a file inside a word: left to GLib
            ++at;                    // every other code is deprecated and stands for nothing
        }
        expanded.append(plain);
    }
    if (!placed)
        return std::nullopt;
    return expanded;
}

bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() && !info.isDir() && info.isExecutable();
}

} // namespace

DesktopWorkspace::DesktopWorkspace(ProblemReporter *reporter) : reporter_(reporter)
{
}

std::optional<QStringList> DesktopWorkspace::positionArguments(const QString &program, const QString &path,
                                                               const SourcePosition &position)
{
    if (!QFileInfo(path).isAbsolute() || position.line < 1 || position.column < 1)
        return std::nullopt;
    const QString name = QFileInfo(program).fileName();
    const QString line = QString::number(position.line);
    const QString lineAndColumn = line + QLatin1Char(':') + QString::number(position.column);
    const auto among = [&name](std::initializer_list<const char *> names) {
        return std::any_of(names.begin(), names.end(),
                           [&name](const char *n) { return name == QLatin1String(n); });
    };
    if (among({"code", "code-insiders", "code-oss", "codium", "vscodium"}))
        return QStringList{QStringLiteral("--goto"), path + QLatin1Char(':') + lineAndColumn};
    if (among({"subl", "sublime_text"}))
        return QStringList{path + QLatin1Char(':') + lineAndColumn};
    if (among({"gedit", "emacs", "emacsclient"}))
        return QStringList{QLatin1Char('+') + lineAndColumn, path};
    if (among({"vim", "vi", "nvim", "gvim", "nano", "pluma", "xed"}))
        return QStringList{QLatin1Char('+') + line, path};
    if (among({"kate", "kwrite"}))
        return QStringList{QStringLiteral("--line"), line, path};
    return std::nullopt;
}

void DesktopWorkspace::openFile(const QString &path, const std::optional<QString> &application)
{
    open(path, std::nullopt, application);
}

void DesktopWorkspace::openFileAt(const QString &path, const std::optional<SourcePosition> &position,
                                  const std::optional<QString> &application)
{
    open(path, position, application);
}

void DesktopWorkspace::open(const QString &path, const std::optional<SourcePosition> &position,
                            const std::optional<QString> &application)
{
    // The path names the file or folder by its bytes; messages show it as read.
    const QString shown = NativePath::readable(path);
    if (!application || application->isEmpty()) {
        if (!QDesktopServices::openUrl(NativePath::fileUrl(path)))
            tell(QStringLiteral("Could not open %1: the desktop has no application for %2. Choose an "
                                "editor in the preferences.")
                     .arg(shown, QFileInfo(path).isDir() ? QStringLiteral("folders") : QStringLiteral("it")));
        return;
    }
    const QString &name = *application;

    GObjectPtr<GDesktopAppInfo> entry;
    if (name.endsWith(QLatin1String(".desktop")) && QFileInfo(name).isFile()) {
        entry.reset(g_desktop_app_info_new_from_filename(QFile::encodeName(name).constData()));
        // Desktop entries are often marked executable; one that does not
        // parse must still never be run as a program.
        if (!entry) {
            tell(QStringLiteral(
                     "Could not open %1: %2 is not a valid desktop entry (it needs a [Desktop Entry] "
                     "group with Type=Application and an Exec line). Choose another editor in the "
                     "preferences.")
                     .arg(shown, name));
            return;
        }
    } else if (!name.contains(QLatin1Char('/'))) {
        entry = desktopEntryWithId(name);
    }

    if (entry && position) {
        if (std::optional<QStringList> command = entryCommandAt(entry.get(), path, *position)) {
            QString program = command->takeFirst();
            if (!QFileInfo(program).isAbsolute())
                program = QStandardPaths::findExecutable(program);
            if (!program.isEmpty() && QProcess::startDetached(program, *command))
                return;
            tell(QStringLiteral("Could not open %1 with %2: the program it names did not start. Check the "
                                "editor in the preferences.")
                     .arg(shown, name));
            return;
        }
    }
    if (entry) {
        GFile *folder = g_file_new_for_path(NativePath::toBytes(path).constData());
        GList *files = g_list_append(nullptr, folder);
        GError *error = nullptr;
        if (!g_app_info_launch(G_APP_INFO(entry.get()), files, nullptr, &error)) {
            tell(QStringLiteral("Could not open %1 with %2: %3. Check the editor in the preferences.")
                     .arg(shown, name, QString::fromUtf8(error ? error->message : "the launch failed")));
            g_clear_error(&error);
        }
        g_list_free_full(files, g_object_unref);
        return;
    }

    QString program;
    if (QFileInfo(name).isAbsolute()) {
        if (isExecutableFile(name))
            program = name;
    } else if (!name.contains(QLatin1Char('/'))) {
        program = QStandardPaths::findExecutable(name);
    }
    if (program.isEmpty()) {
        tell(
            QStringLiteral("Could not open %1: the editor \"%2\" is neither an application nor an executable "
                           "file. Choose an editor in the preferences.")
                .arg(shown, name));
        return;
    }
    // The program itself, not a shell: the path is one argument as it stands.
    QStringList arguments{path};
    if (position) {
        if (std::optional<QStringList> atPosition = positionArguments(program, path, *position))
            arguments = *atPosition;
    }
    if (!QProcess::startDetached(program, arguments))
        tell(QStringLiteral("Could not open %1 with %2: the program did not start. Check that it can be run, "
                            "or choose another editor in the preferences.")
                 .arg(shown, program));
}

void DesktopWorkspace::tell(const QString &text)
{
    if (reporter_)
        reporter_->report(text);
}
