// Nothing lost under churn: while the real controller watches a project, an
// editor thread keeps saving its sources (atomic saves and in-place rewrites,
// now and then a broken one) as fast as a busy user would, racing the scans
// and the compiles. Once the edits have stopped and one more change has been
// made directly in the watched folder, every output must be what the compiler
// makes of its source's final content.

#include "support/RealApp.h"
#include "support/Waiting.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using realapp::RealApp;
using realapp::runInMainLoop;

constexpr int sourceCount = 20;
constexpr int editCount = 300;

const char *const folders[] = {
    "", "lib", "lib/util", "lib/util/deep", "src", "src/views", "src/views/partials/x", "test"};

bool writeWhole(const std::string &path, const std::string &content, int flags)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, content.data(), content.size()) == ssize_t(content.size());
    return ::close(fd) == 0 && ok;
}

// A source whose compile shows which version it was, so a stale output can
// never pass for the right one.
std::string makeSource(std::mt19937 &random, int file, int version, bool valid)
{
    std::string text = "version_" + std::to_string(file) + " = " + std::to_string(version) + "\n";
    const int lines = 1 + int(random() % 6);
    for (int line = 0; line < lines; ++line) {
        const std::string name = "v" + std::to_string(file) + "_" + std::to_string(line);
        text += name + " = (x) -> x * " + std::to_string(random() % 1000) + " + " + std::to_string(version) +
                "\n";
    }
    if (!valid)
        text += "broken = (x) -> x *\n";
    return text;
}

struct Source {
    std::string relative; // below the watched folder
    std::string content;  // what the editor wrote last
};

class ChurnSoakTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TORVANE_REQUIRE_REAL_COMPILER(compiler_);
        project_ = compiler_.filePath(QStringLiteral("project"));
        mirror_ = compiler_.filePath(QStringLiteral("mirror"));
        const char *seed = std::getenv("TORVANE_SOAK_SEED");
        seed_ = seed ? std::uint32_t(std::strtoul(seed, nullptr, 10)) : 20240611u;
    }

    std::string absolute(const std::string &relative) const
    {
        return project_.toStdString() + "/" + relative;
    }

    // The editor: bursts of saves to distinct files, each burst followed by a
    // change directly in the watched folder, as the save of a file there would be.
    void edit(std::vector<Source> &sources, std::atomic<bool> &stop, std::atomic<int> &failures) const
    {
        std::mt19937 random(seed_);
        std::vector<int> version(sources.size(), 0);
        int edits = 0;
        int burst = 0;
        while (edits < editCount && !stop) {
            std::vector<int> order(sources.size());
            for (std::size_t i = 0; i < order.size(); ++i)
                order[i] = int(i);
            std::shuffle(order.begin(), order.end(), random);
            // One save per file per burst, and bursts far enough apart that two
            // saves of a file never share a modification time.
            const int size = 1 + int(random() % 8);
            for (int n = 0; n < size && edits < editCount; ++n, ++edits) {
                const int file = order[std::size_t(n)];
                Source &source = sources[std::size_t(file)];
                const bool valid = random() % 10 != 0;
                source.content = makeSource(random, file, ++version[std::size_t(file)], valid);
                const std::string path = absolute(source.relative);
                bool ok = false;
                if (random() % 2 == 0) {
                    const std::string temporary = path + ".saving-" + std::to_string(edits);
                    ok = writeWhole(temporary, source.content, O_CREAT | O_EXCL) &&
                         ::rename(temporary.c_str(), path.c_str()) == 0;
                } else {
                    ok = writeWhole(path, source.content, O_TRUNC);
                }
                if (!ok)
                    ++failures;
            }
            if (!writeWhole(absolute("notes.txt"), "burst " + std::to_string(++burst) + "\n",
                            O_CREAT | O_TRUNC))
                ++failures;
            std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 1200));
        }
        // A broken last save would leave an older output standing, rightly;
        // every file ends on a save that compiles.
        for (std::size_t file = 0; file < sources.size(); ++file) {
            Source &source = sources[file];
            if (source.content.find("broken") == std::string::npos)
                continue;
            source.content = makeSource(random, int(file), ++version[file], true);
            if (!writeWhole(absolute(source.relative), source.content, O_TRUNC))
                ++failures;
        }
        // The sharpest race last: a source saved again the moment its own
        // compile has written the output, while the job has not yet returned
        // to its scan. That save must not pass for the one just compiled.
        for (std::size_t file = 0; file < sources.size() && !stop; file += 3) {
            Source &source = sources[file];
            const int compiled = ++version[file];
            source.content = makeSource(random, int(file), compiled, true);
            if (!writeWhole(absolute(source.relative), source.content, O_TRUNC) ||
                !writeWhole(absolute("notes.txt"), "racing\n", O_CREAT | O_TRUNC)) {
                ++failures;
                continue;
            }
            const std::string output = absolute(outputOf(source.relative).toStdString());
            const std::string mark =
                "version_" + std::to_string(file) + " = " + std::to_string(compiled) + ";";
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (readAll(output).find(mark) == std::string::npos && !stop &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            source.content = makeSource(random, int(file), ++version[file], true);
            if (!writeWhole(absolute(source.relative), source.content, O_TRUNC))
                ++failures;
        }
    }

    static std::string readAll(const std::string &path)
    {
        std::string text;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            text.append(buffer, std::size_t(n));
        ::close(fd);
        return text;
    }

    // What the compiler makes of each final content, compiled in one run over
    // a copy of the tree.
    bool compileMirror(const std::vector<Source> &sources, QString *problem) const
    {
        for (const Source &source : sources) {
            const QString path = mirror_ + QLatin1Char('/') + QString::fromStdString(source.relative);
            if (!QDir().mkpath(QFileInfo(path).path()) ||
                !writeWhole(path.toStdString(), source.content, O_CREAT | O_TRUNC)) {
                *problem = QStringLiteral("could not write ") + path;
                return false;
            }
        }
        QProcess compiler;
        compiler.setProcessChannelMode(QProcess::MergedChannels);
        compiler.start(compiler_.node(), {compiler_.coffee(), QStringLiteral("-c"), mirror_});
        if (!compiler.waitForFinished(120000) || compiler.exitStatus() != QProcess::NormalExit ||
            compiler.exitCode() != 0) {
            *problem = QStringLiteral("compiling the copy failed: ") + QString::fromUtf8(compiler.readAll());
            return false;
        }
        return true;
    }

    static QByteArray read(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
    }

    static QString outputOf(const std::string &relative)
    {
        QString name = QString::fromStdString(relative);
        name.chop(int(qstrlen(".coffee")));
        return name + QStringLiteral(".js");
    }

    QStringList stale(const std::vector<Source> &sources) const
    {
        QStringList result;
        for (const Source &source : sources) {
            const QString output = outputOf(source.relative);
            if (read(project_ + QLatin1Char('/') + output) != read(mirror_ + QLatin1Char('/') + output))
                result << output;
        }
        return result;
    }

    realapp::RealCompiler compiler_;
    QString project_;
    QString mirror_;
    std::uint32_t seed_ = 0;
};

TEST_F(ChurnSoakTest, EveryOutputIsTheCompileOfItsSourcesFinalContent)
{
    SCOPED_TRACE("seed " + std::to_string(seed_) + " (set TORVANE_SOAK_SEED to repeat another run)");
    std::vector<Source> sources;
    std::mt19937 first(seed_ ^ 0x5eedu);
    for (int file = 0; file < sourceCount; ++file) {
        const std::string folder = folders[file % std::size(folders)];
        Source source{(folder.empty() ? "" : folder + "/") + "s" + std::to_string(file) + ".coffee",
                      makeSource(first, file, 0, true)};
        ASSERT_TRUE(QDir().mkpath(QFileInfo(QString::fromStdString(absolute(source.relative))).path()));
        ASSERT_TRUE(writeWhole(absolute(source.relative), source.content, O_CREAT | O_TRUNC));
        sources.push_back(source);
    }

    RealApp app(compiler_.filePath(QStringLiteral("config/Torvane.conf")));
    app.useCompiler(compiler_);

    runInMainLoop([&] {
        ASSERT_TRUE(app.addFolder(project_));
        // The first compile of every source is one scan, told in one summary.
        ASSERT_EQ(app.reports(),
                  QStringList{QStringLiteral("Compiled %1 files in project: (none)").arg(sourceCount)});

        std::atomic<bool> stop{false};
        std::atomic<bool> done{false};
        std::atomic<int> failures{0};
        std::thread editor([&] {
            edit(sources, stop, failures);
            done = true;
        });
        const bool finished = waitFor([&] { return done.load(); }, 10 * 60 * 1000);
        stop = true;
        editor.join();
        ASSERT_TRUE(finished) << "the edits did not end";
        ASSERT_EQ(failures, 0) << "the editor could not save some files";

        // Settle: let whatever is still pending or held be handled, then make
        // the change directly in the watched folder that the last saves wait for.
        ASSERT_TRUE(waitFor([&] { return app.source()->pendingCount() == 0 && !app.source()->holdsBatch(); },
                            120000));
        ASSERT_TRUE(writeWhole(absolute("notes.txt"), "settled\n", O_CREAT | O_TRUNC));

        QString problem;
        ASSERT_TRUE(compileMirror(sources, &problem)) << problem.toStdString();
        const bool caughtUp = waitFor([&] { return stale(sources).isEmpty(); }, 120000);
        EXPECT_TRUE(caughtUp) << "outputs that are not the compile of their final source: "
                              << stale(sources).join(QStringLiteral(", ")).toStdString() << "\nafter "
                              << app.notifier.notifications.size() << " reports";
        for (const RecordingNotifier::Notification &notification : app.notifier.notifications)
            EXPECT_TRUE(notification.title == QStringLiteral("Compile Succeeded") ||
                        notification.title == QStringLiteral("Compile Failed") ||
                        notification.title.startsWith(QStringLiteral("Compiled ")))
                << notification.title.toStdString();
    });
}

} // namespace
