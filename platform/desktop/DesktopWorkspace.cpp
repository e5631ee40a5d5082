/*
 * Opens a folder in the chosen application and turns a failed launch into a message for the
 * reporter. The choice is resolved in a fixed order: no choice goes to the desktop's default
 * handler, then a desktop entry file, an installed entry's id, and last an executable. The first
 * match decides, so a launch that fails there is reported and no later kind is tried. The helpers
 * above the class only look things up; launching and reporting happen in openFile and tell.
 */
#include "platform/desktop/DesktopWorkspace.h"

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

#include <memory>

namespace {

template <typename T> struct GObjectUnref {
    // unique_ptr calls its deleter only for a non-null pointer, so g_object_unref never gets null
    // here.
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
    // The id as given goes first: "gedit" is tried as "gedit", then as "gedit.desktop", while
    // "gedit.desktop" is tried once.
    for (const QString &candidate : candidates) {
        if (GDesktopAppInfo *info = g_desktop_app_info_new(candidate.toUtf8().constData()))
            return GObjectPtr<GDesktopAppInfo>(info);
    }
    return nullptr;
}

bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    // Directories usually carry the execute bit too, so they have to be ruled out separately.
    return info.exists() && !info.isDir() && info.isExecutable();
}

} // namespace

DesktopWorkspace::DesktopWorkspace(ProblemReporter *reporter) : reporter_(reporter)
{
}

void DesktopWorkspace::openFile(const QString &path, const std::optional<QString> &application)
{
    // The path names the folder by its bytes; messages show it as read.
    const QString shown = NativePath::readable(path);
    if (!application || application->isEmpty()) {
        if (!QDesktopServices::openUrl(NativePath::fileUrl(path)))
            tell(QStringLiteral("Could not open %1: the desktop has no application for folders. Choose an "
                                "editor in the preferences.")
                     .arg(shown));
        return;
    }
    const QString &name = *application;

    GObjectPtr<GDesktopAppInfo> entry;
    // An installed id such as "org.gnome.gedit.desktop" also has this ending; unless it names a
    // file from the working directory, it goes on to the lookup by id below.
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
        // An installed entry wins over a program of the same name on PATH; a null result here
        // falls through to the PATH search.
        entry = desktopEntryWithId(name);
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
        // Frees the list and drops the reference to folder it holds, whether or not the launch
        // worked.
        g_list_free_full(files, g_object_unref);
        return;
    }

    QString program;
    // A relative path with a slash, such as "bin/edit", fits neither branch, so program stays
    // empty and the message below is given.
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
    // The program itself, not a shell: the folder is one argument as it stands.
    if (!QProcess::startDetached(program, {path}))
        tell(QStringLiteral("Could not open %1 with %2: the program did not start. Check that it can be run, "
                            "or choose another editor in the preferences.")
                 .arg(shown, program));
}

void DesktopWorkspace::tell(const QString &text)
{
    // Without a reporter the message is dropped and openFile still returns normally.
    if (reporter_)
        reporter_->report(text);
}
