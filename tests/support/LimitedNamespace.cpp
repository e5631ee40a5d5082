/*
 * Lowers a limit of a user namespace through unshare and a small shell command, and runs the
 * current test again under it. whyUnavailable tries the same command alone, so a test can find out
 * beforehand whether runCurrentTest, which does not check for unshare itself, can work here.
 */
#include "support/LimitedNamespace.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace {

QString unsharePath()
{
    return QStandardPaths::findExecutable(QStringLiteral("unshare"));
}

QString lowerLimitCommand(const LimitedNamespace &limits)
{
    // With setting max_inotify_watches and value 5: echo 5 > /proc/sys/user/max_inotify_watches.
    // Both go into the shell text unquoted.
    return QStringLiteral("echo %1 > /proc/sys/user/%2").arg(limits.value, limits.setting);
}

} // namespace

QString LimitedNamespace::missingTool()
{
    return unsharePath().isEmpty() ? QStringLiteral("unshare (Debian package util-linux) must be installed")
                                   : QString();
}

QString LimitedNamespace::whyUnavailable() const
{
    const QString unshare = unsharePath();
    if (unshare.isEmpty())
        return missingTool();
    QProcess probe;
    // -U makes the user namespace and -r maps the caller to root in it, which the write needs. The
    // lowered limit goes away with the probe's namespace.
    probe.start(unshare, {"-U", "-r", "sh", "-c", lowerLimitCommand(*this)});
    probe.waitForFinished(30000);
    if (probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        return QStringLiteral("cannot lower %1 in a user namespace here: %2")
            .arg(setting, QString::fromLocal8Bit(probe.readAllStandardError()));
    return {};
}

LimitedNamespace::Run LimitedNamespace::runCurrentTest(const char *childVariable, const QString &childValue,
                                                       int timeoutMs) const
{
    // Null unless a test is running, so call this only from within one.
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString filter = QStringLiteral("--gtest_filter=%1.%2").arg(info->test_suite_name(), info->name());
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(childVariable), childValue);
    child.setProcessEnvironment(environment);
    // sh takes the program path as $0 and the filter as $@. The && keeps the test from running
    // when the limit was not lowered, and exec makes the exit code the test program's own.
    child.start(unsharePath(),
                {"-U", "-r", "sh", "-c", lowerLimitCommand(*this) + QStringLiteral(" && exec \"$0\" \"$@\""),
                 QCoreApplication::applicationFilePath(), filter});
    Run run;
    run.finished = child.waitForFinished(timeoutMs);
    run.exitCode = child.exitCode();
    run.output = QString::fromUtf8(child.readAllStandardOutput());
    run.errors = QString::fromUtf8(child.readAllStandardError());
    return run;
}
