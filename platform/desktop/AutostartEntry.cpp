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

// The Exec key's quoting: a program path with a space or a quote survives.
QString quotedProgram(const QString &program)
{
    QString escaped = program;
    for (const QChar c : {QLatin1Char('\\'), QLatin1Char('"'), QLatin1Char('`'), QLatin1Char('$')})
        escaped.replace(c, QStringLiteral("\\") + c);
    return QLatin1Char('"') + escaped + QLatin1Char('"');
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
    while (!entry.atEnd()) {
        const QByteArray line = entry.readLine().trimmed();
        if (line == "Hidden=true")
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
        return QCoreApplication::translate("AutostartEntry", "Could not remove %1, so Torvane will still start "
                                                             "when you log in. Remove the file by hand.")
            .arg(file);
    }
    const QString folder = QFileInfo(file).absolutePath();
    QSaveFile entry(file);
    if (!QDir().mkpath(folder) || !entry.open(QIODevice::WriteOnly)) {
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
                             .arg(quotedProgram(QCoreApplication::applicationFilePath()));
    entry.write(text.toUtf8());
    if (!entry.commit())
        return QCoreApplication::translate("AutostartEntry", "Could not write %1: %2.").arg(file, entry.errorString());
    return std::nullopt;
}
