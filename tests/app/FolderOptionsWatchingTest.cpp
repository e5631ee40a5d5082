// A folder's torvane.json as the whole app meets it, on real inotify and the
// compiler under Node kept loaded: a folder it skips is neither compiled nor
// watched until the list lets it in again, and a map written into a mapped
// output folder leads back to its source.

#include "support/RealApp.h"
#include "support/RealCompiler.h"
#include "support/Waiting.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using realapp::RealApp;
using realapp::runInMainLoop;
using realapp::writeFile;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Hears every folder the event source hands the controller, and hands it on:
// a folder without a watch is never among them.
class Witness : public FolderEventHandler {
public:
    explicit Witness(TorvaneAppDelegate &controller) : controller_(controller) {}
    void handleFolderEvent(FolderEventSource *source, const QString &path) override
    {
        heard.append(path);
        controller_.handleFolderEvent(source, path);
    }
    void folderEventBatchEnded(FolderEventSource *source) override
    {
        controller_.folderEventBatchEnded(source);
    }

    QStringList heard;

private:
    TorvaneAppDelegate &controller_;
};

class FolderOptionsWatchingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TORVANE_REQUIRE_REAL_COMPILER(compiler_);
        ASSERT_TRUE(QDir().mkpath(path("src")) && QDir().mkpath(path("vendor")) && QDir().mkpath(marker_));
    }

    QString path(const QString &relative) const { return project_ + QLatin1Char('/') + relative; }

    realapp::RealCompiler compiler_;
    const QString project_ = compiler_.filePath(QStringLiteral("project"));
    // A second listed folder: a save there is heard after any save before it,
    // since one inotify descriptor reads the events of both in order.
    const QString marker_ = compiler_.filePath(QStringLiteral("marker"));
};

TEST_F(FolderOptionsWatchingTest, ASkippedFolderIsNeitherCompiledNorWatchedUntilTheListLetsItIn)
{
    ASSERT_TRUE(writeFile(path("torvane.json"), R"({"skip": ["node_modules", "vendor"]})"));
    ASSERT_TRUE(writeFile(path("src/app.coffee"), "app = 1\n"));
    ASSERT_TRUE(writeFile(path("vendor/lib.coffee"), "lib = 1\n"));

    runInMainLoop([&] {
        RealApp app(compiler_.filePath(QStringLiteral("config/Torvane.conf")));
        app.useCompiler(compiler_);
        ASSERT_TRUE(app.addFolder(project_));
        ASSERT_TRUE(app.addFolder(marker_));
        ASSERT_TRUE(QFileInfo::exists(path("src/app.js")));
        EXPECT_FALSE(QFileInfo::exists(path("vendor/lib.js")));
        Witness witness(app.controller);
        app.source()->setHandler(&witness);

        // A save in the skipped folder, then one in the other listed folder:
        // once the second is heard, the first would have been too.
        ASSERT_TRUE(writeFile(path("vendor/lib.coffee"), "lib = 2\n"));
        ASSERT_TRUE(writeFile(marker_ + QStringLiteral("/mark.coffee"), "mark = 1\n"));
        ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(marker_ + QStringLiteral("/mark.js")); }));
        ASSERT_TRUE(app.settle());
        EXPECT_THAT(witness.heard, Contains(marker_));
        EXPECT_THAT(witness.heard, Not(Contains(path("vendor"))));
        EXPECT_FALSE(QFileInfo::exists(path("vendor/lib.js")));

        // The list without vendor: the scan its save starts compiles the folder,
        // and from then on a save in it is heard and compiled.
        ASSERT_TRUE(writeFile(path("torvane.json"), R"({"skip": ["node_modules"]})"));
        ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(path("vendor/lib.js")); }));
        ASSERT_TRUE(app.settle());
        ASSERT_TRUE(writeFile(path("vendor/lib.coffee"), "lib = 'heard'\n"));
        ASSERT_TRUE(waitFor([&] { return readAll(path("vendor/lib.js")).contains("heard"); }));
        EXPECT_TRUE(witness.heard.contains(path("vendor")));

        // And skipped again: the watch follows the list once more.
        ASSERT_TRUE(writeFile(path("torvane.json"), R"({"skip": ["vendor"]})"));
        // The scan that reads it gives the watch its new rule, before it ends.
        const Watcher *record = app.paths.content().first();
        ASSERT_TRUE(waitFor([&] { return record->options().skip == std::vector<std::string>{"vendor"}; }));
        ASSERT_TRUE(app.settle());
        witness.heard.clear();
        ASSERT_TRUE(writeFile(path("vendor/lib.coffee"), "lib = 'unheard'\n"));
        ASSERT_TRUE(writeFile(marker_ + QStringLiteral("/mark.coffee"), "mark = 2\n"));
        ASSERT_TRUE(
            waitFor([&] { return readAll(marker_ + QStringLiteral("/mark.js")).contains("mark = 2"); }));
        ASSERT_TRUE(app.settle());
        EXPECT_THAT(witness.heard, Contains(marker_));
        EXPECT_THAT(witness.heard, Not(Contains(path("vendor"))));
        EXPECT_THAT(readAll(path("vendor/lib.js")).toStdString(), HasSubstr("heard"));
        EXPECT_FALSE(readAll(path("vendor/lib.js")).contains("unheard"));
    });
}

// The map's sourceRoot and first source, resolved from the folder the map is
// read in, as a browser's debugger does.
QString mappedSource(const QString &mapPath)
{
    const QJsonObject map = QJsonDocument::fromJson(readAll(mapPath)).object();
    const QString named =
        map.value("sourceRoot").toString() + map.value("sources").toArray().at(0).toString();
    return QDir::cleanPath(QFileInfo(mapPath).absoluteDir().absoluteFilePath(named));
}

TEST_F(FolderOptionsWatchingTest, AMapInAMappedOutputFolderLeadsBackToItsSource)
{
    ASSERT_TRUE(writeFile(path("torvane.json"), R"({"output": {"src": "lib"}, "sourceMaps": "file"})"));
    ASSERT_TRUE(QDir().mkpath(path("src/a/b")));
    ASSERT_TRUE(writeFile(path("src/a/b/x.coffee"), "square = (x) -> x * x\n"));

    runInMainLoop([&] {
        RealApp app(compiler_.filePath(QStringLiteral("config/Torvane.conf")));
        app.useCompiler(compiler_);
        ASSERT_TRUE(app.addFolder(project_));
        // One written at the start, one saved into a folder made while watched.
        ASSERT_TRUE(QDir().mkpath(path("src/a/c")));
        ASSERT_TRUE(writeFile(path("src/a/c/y.coffee"), "cube = (x) -> x * x * x\n"));
        ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(path("lib/a/c/y.js.map")); }))
            << app.reports().join('\n').toStdString();
        ASSERT_TRUE(app.settle());

        for (const char *source : {"a/b/x", "a/c/y"}) {
            const QString name = QString::fromLatin1(source);
            EXPECT_TRUE(QFileInfo::exists(path("lib/" + name + ".js"))) << source;
            EXPECT_EQ(mappedSource(path("lib/" + name + ".js.map")), path("src/" + name + ".coffee"));
        }
        QDirIterator outputs(path("src"), {QStringLiteral("*.js"), QStringLiteral("*.map")}, QDir::Files,
                             QDirIterator::Subdirectories);
        EXPECT_FALSE(outputs.hasNext()) << outputs.next().toStdString();
    });
}

} // namespace
