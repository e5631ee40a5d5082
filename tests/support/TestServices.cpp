#include "support/TestServices.h"

#include <QDir>
#include <QStandardPaths>

TestServices::TestServices()
    : previousDirectory_(QDir::currentPath()), defaults(storage_.filePath(QStringLiteral("Torvane.conf")))
{
    QDir::setCurrent(workingDirectory_.path());
}

TestServices::~TestServices()
{
    QDir::setCurrent(previousDirectory_);
}

Services TestServices::services()
{
    Services services;
    services.defaults = &defaults;
    services.processes = &processes;
    services.files = &files;
    services.images = &images;
    services.notifier = &notifier;
    services.console = &console;
    services.beeper = &beeper;
    return services;
}

QString TestServices::nodePath()
{
    return QStandardPaths::findExecutable(QStringLiteral("node"));
}

QString TestServices::coffeePath()
{
    return QStandardPaths::findExecutable(QStringLiteral("coffee"));
}

bool TestServices::useRealCompiler()
{
    const QString node = nodePath();
    const QString coffee = coffeePath();
    if (node.isEmpty() || coffee.isEmpty())
        return false;
    defaults.setString(QStringLiteral("node"), node);
    defaults.setString(QStringLiteral("coffee"), coffee);
    return true;
}

bool TestServices::useStandIn(const QString &scriptName)
{
    const QString node = nodePath();
    if (node.isEmpty())
        return false;
    defaults.setString(QStringLiteral("node"), node);
    defaults.setString(QStringLiteral("coffee"),
                       QStringLiteral(TORVANE_TEST_DATA_DIR "/stand-ins/") + scriptName);
    return true;
}
