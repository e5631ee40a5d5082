#pragma once

#include "support/MissingTool.h"
#include "support/TestServices.h"

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

namespace realapp {

// The real compiler under Node, and a temporary folder of its own that is the
// working directory for as long as this object lives: the compiler prefers a
// copy of itself under the working directory, so one left in the folder a test
// was started from must not stand in for the installed one. The folder is
// named by its canonical path, so a path a test builds on it is the one the app
// sees even where the temporary folder lies behind a symbolic link.
// A test checks it with TORVANE_REQUIRE_REAL_COMPILER before using it.
class RealCompiler {
public:
    RealCompiler()
        : node_(TestServices::nodePath()), coffee_(TestServices::coffeePath()),
          previousDirectory_(QDir::currentPath())
    {
        if (!dir_.isValid())
            return;
        folder_ = QFileInfo(dir_.path()).canonicalFilePath();
        QDir::setCurrent(folder_);
    }
    ~RealCompiler() { QDir::setCurrent(previousDirectory_); }
    RealCompiler(const RealCompiler &) = delete;
    RealCompiler &operator=(const RealCompiler &) = delete;

    bool installed() const { return !node_.isEmpty() && !coffee_.isEmpty(); }
    const QString &node() const { return node_; }
    const QString &coffee() const { return coffee_; }
    // Empty when no temporary folder could be made.
    const QString &folder() const { return folder_; }
    QString filePath(const QString &relative) const { return folder_ + QLatin1Char('/') + relative; }

private:
    QString node_;
    QString coffee_;
    QString previousDirectory_;
    QTemporaryDir dir_;
    QString folder_;
};

} // namespace realapp

// Node and coffee are installed (else a missing tool, see MissingTool.h) and the
// compiler's folder was made; returns from the test or its SetUp otherwise.
#define TORVANE_REQUIRE_REAL_COMPILER(compiler)                                                              \
    do {                                                                                                     \
        if (!(compiler).installed())                                                                         \
            TORVANE_MISSING_TOOL() << "node and coffee must be installed";                                   \
        ASSERT_FALSE((compiler).folder().isEmpty()) << "no temporary folder for the compiler to work in";    \
    } while (false)
