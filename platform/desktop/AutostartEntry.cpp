#include "platform/desktop/AutostartEntry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

QString configHome()
{
    const QByteArray given = qgetenv("XDG_CONFIG_HOME");
    // A relative value is to be ignored, as if it were unset.
    if (!given.isEmpty() && given.startsWith('/'))
        return QFile::decodeName(given);
    return QDir::homePath() + QStringLiteral("/.config");
}

// The Exec key's value for one program path. Inside double quotes the
// launcher takes `"`, `` ` ``, `$` and `\` literally only after a backslash,
// and the key file unescapes its string values before the launcher sees
// them, so every backslash the quoting needs is written doubled. A `%` would
// start a field code, and a line break would end the value.
QString execValue(const QString &program)
{
    QString quoted;
    for (const QChar c : program) {
        switch (c.unicode()) {
        case '"':
        case '`':
        case '$':
            quoted += QStringLiteral("\\\\") + c;
            break;
        case '\\':
            quoted += QStringLiteral("\\\\\\\\");
            break;
        case '%':
            quoted += QStringLiteral("%%");
            break;
        case '\n':
            quoted += QStringLiteral("\\n");
            break;
        case '\r':
            quoted += QStringLiteral("\\r");
            break;
        default:
            quoted += c;
        }
    }
    quoted = QLatin1Char('"') + quoted + QLatin1Char('"');
    // GLib's launcher looks for the program under the first word as written,
    // "%%" and all, and takes an entry whose program it cannot find for
    // broken; behind env the path is an argument, which it expands first.
    if (program.contains(QLatin1Char('%')))
        quoted.prepend(QStringLiteral("env "));
    return quoted;
}

// Whether a key file line of the [Desktop Entry] group sets key to value,
// the spaces around the "=" allowed.
bool sets(const QByteArray &line, const char *key, const char *value)
{
    const qsizetype equals = line.indexOf('=');
    return equals > 0 && line.left(equals).trimmed() == key && line.mid(equals + 1).trimmed() == value;
}

} // namespace

QString AutostartEntry::path()
{
    return configHome() + QStringLiteral("/autostart/torvane.desktop");
}

bool AutostartEntry::isEnabled()
{
    QFile entry(path());
    if (!entry.open(QIODevice::ReadOnly))
        return false;
    // The session skips an entry that is hidden, or switched off in the key
    // GNOME's session settings write; only the main group's keys count.
    bool inMainGroup = false;
    while (!entry.atEnd()) {
        const QByteArray line = entry.readLine().trimmed();
        if (line.startsWith('['))
            inMainGroup = line == "[Desktop Entry]";
        else if (inMainGroup &&
                 (sets(line, "Hidden", "true") || sets(line, "X-GNOME-Autostart-enabled", "false")))
            return false;
    }
    return true;
}

std::optional<QString> AutostartEntry::setEnabled(bool on)
{
    const QString file = path();
    if (!on) {
        if (!QFileInfo::exists(file) || QFile::remove(file))
            return std::nullopt;
        return QCoreApplication::translate("AutostartEntry",
                                           "Could not remove %1, so Torvane will still start "
                                           "when you log in. Remove the file by hand.")
            .arg(file);
    }
    const QString folder = QFileInfo(file).absolutePath();
    if (!QDir().mkpath(folder)) {
        return QCoreApplication::translate("AutostartEntry",
                                           "Could not make the folder %1, so Torvane will not "
                                           "start when you log in. Check that it can be made.")
            .arg(folder);
    }
    QSaveFile entry(file);
    if (!entry.open(QIODevice::WriteOnly)) {
        return QCoreApplication::translate("AutostartEntry", "Could not write %1: %2. Check that the folder "
                                                             "%3 can be written to.")
            .arg(file, entry.errorString(), folder);
    }
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=Torvane\n"
                                        "Comment=Keep CoffeeScript sources compiled while you edit them\n"
                                        "Exec=%1\n"
                                        "Icon=torvane\n"
                                        "Terminal=false\n"
                                        "X-GNOME-Autostart-enabled=true\n")
                             .arg(execValue(QCoreApplication::applicationFilePath()));
    entry.write(text.toUtf8());
    if (!entry.commit())
        return QCoreApplication::translate("AutostartEntry", "Could not write %1: %2.")
            .arg(file, entry.errorString());
    return std::nullopt;
}
