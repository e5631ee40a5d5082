#pragma once

#include "support/MissingTool.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// CoffeeScript 1.x as a project pins it, fetched from the registry by npm at a
// fixed version into a cache in the build tree, and unpacked once: tests run
// side by side, so each unpacks into a folder of its own and the first to
// rename it into place wins. Never a copy kept in the repository.
namespace pinned {

inline const QString version = QStringLiteral("1.12.7");
inline const QString packageName = QStringLiteral("coffee-script");

// The unpacked package folder (holding bin/coffee and package.json); empty,
// with why, when npm could not fetch it.
inline QString coffeeScriptPackage(QString &why)
{
    const QString cache = QStringLiteral(TORVANE_BINARY_DIR "/test-packages");
    const QString unpacked = cache + QStringLiteral("/%1-%2").arg(packageName, version);
    if (QFileInfo::exists(unpacked + QStringLiteral("/bin/coffee")))
        return unpacked;
    const QString npm = QStandardPaths::findExecutable(QStringLiteral("npm"));
    if (npm.isEmpty()) {
        why = QStringLiteral("npm is not installed");
        return {};
    }
    QDir().mkpath(cache);
    QTemporaryDir work(cache + QStringLiteral("/fetch-XXXXXX"));
    QProcess pack;
    pack.setWorkingDirectory(work.path());
    pack.setProcessChannelMode(QProcess::MergedChannels);
    pack.start(npm, {QStringLiteral("pack"), QStringLiteral("--silent"),
                     QStringLiteral("%1@%2").arg(packageName, version)});
    if (!pack.waitForFinished(300000) || pack.exitCode() != 0) {
        why = QStringLiteral("npm pack failed: ") + QString::fromLocal8Bit(pack.readAll());
        return {};
    }
    QProcess tar;
    tar.setWorkingDirectory(work.path());
    tar.start(QStringLiteral("tar"),
              {QStringLiteral("xzf"), QStringLiteral("%1-%2.tgz").arg(packageName, version)});
    if (!tar.waitForFinished(60000) || tar.exitCode() != 0) {
        why = QStringLiteral("the package could not be unpacked");
        return {};
    }
    // Another test may have put it in place meanwhile; either copy will do.
    QDir().rename(work.filePath(QStringLiteral("package")), unpacked);
    if (!QFileInfo::exists(unpacked + QStringLiteral("/bin/coffee")))
        why = QStringLiteral("the unpacked package has no bin/coffee");
    return QFileInfo::exists(unpacked + QStringLiteral("/bin/coffee")) ? unpacked : QString();
}

// Puts the pinned package into folder/node_modules/coffee-script, as npm
// install would; false when it could not be had.
inline bool installInto(const QString &folder, QString &why)
{
    const QString package = coffeeScriptPackage(why);
    if (package.isEmpty())
        return false;
    const QString target = folder + QStringLiteral("/node_modules/") + packageName;
    QDir().mkpath(folder + QStringLiteral("/node_modules"));
    QProcess copy;
    copy.start(QStringLiteral("cp"), {QStringLiteral("-R"), package, target});
    if (!copy.waitForFinished(60000) || copy.exitCode() != 0) {
        why = QStringLiteral("could not copy the package into ") + folder;
        return false;
    }
    return true;
}

} // namespace pinned

// The pinned compiler is in folder/node_modules (else a missing tool, see
// MissingTool.h); returns from the test or its SetUp otherwise.
#define TORVANE_REQUIRE_PINNED_COMPILER(folder)                                                              \
    do {                                                                                                     \
        QString why;                                                                                         \
        if (!pinned::installInto((folder), why))                                                             \
            TORVANE_MISSING_TOOL() << "CoffeeScript " << pinned::version.toStdString()                       \
                                   << " from the registry: " << why.toStdString();                           \
    } while (false)
