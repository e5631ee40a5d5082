/*
 * The real services are wired to temporary settings and recorders, and the working directory is
 * switched for the object's lifetime. The compiler helpers then only write tool paths into the
 * settings.
 */
#include "support/TestServices.h"

#include <QDir>
#include <QStandardPaths>

// Members are built in header order: real_ takes pointers to the recorders, and the references
// come from real_.
TestServices::TestServices()
    : previousDirectory_(QDir::currentPath()),
      real_(RealServices::Replacements{storage_.filePath(QStringLiteral("Torvane.conf")), &notifier, &console,
                                       &beeper}),
      defaults(real_.defaults()), files(real_.files()), images(real_.images())
{
    QDir::setCurrent(workingDirectory_.path());
}

TestServices::~TestServices()
{
    // Done before the members are destroyed, so the process has left workingDirectory_ when it is
    // deleted.
    QDir::setCurrent(previousDirectory_);
}

QString TestServices::nodePath()
{
    return QStandardPaths::findExecutable(QStringLiteral("node"));
}

QString TestServices::coffeePath()
{
    return QStandardPaths::findExecutable(QStringLiteral("coffee"));
}

bool TestServices::useRealCompiler(UserDefaults &defaults)
{
    const QString node = nodePath();
    const QString coffee = coffeePath();
    // Checked before either is set, so false leaves defaults unchanged.
    if (node.isEmpty() || coffee.isEmpty())
        return false;
    defaults.setString(DefaultsKey::node, node);
    defaults.setString(DefaultsKey::coffee, coffee);
    return true;
}

bool TestServices::useStandIn(const QString &scriptName)
{
    const QString node = nodePath();
    if (node.isEmpty())
        return false;
    defaults.setString(DefaultsKey::node, node);
    defaults.setString(DefaultsKey::coffee, QStringLiteral(TORVANE_TEST_DATA_DIR "/stand-ins/") + scriptName);
    return true;
}
