// The program an autostart entry names. With "enable" it writes the entry for
// itself, as Preferences does for Torvane, and prints why it could not; run
// with nothing, as the session runs the entry at login, it writes the path it
// was started from into the file named by TORVANE_STARTED_MARK.

#include "platform/desktop/AutostartEntry.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "enable") == 0) {
        const std::optional<QString> failure = AutostartEntry::setEnabled(true);
        if (failure) {
            std::fputs(failure->toLocal8Bit().constData(), stderr);
            return 1;
        }
        return 0;
    }
    QFile mark(qEnvironmentVariable("TORVANE_STARTED_MARK"));
    if (!mark.open(QIODevice::WriteOnly))
        return 2;
    mark.write(QFile::encodeName(QCoreApplication::applicationFilePath()));
    return 0;
}
