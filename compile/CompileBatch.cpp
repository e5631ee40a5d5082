#include "compile/CompileBatch.h"

#include "compile/SourceName.h"

#include "compile/ProjectCompiler.h"
#include "compile/Watcher.h"
#include "platform/Services.h"
#include "platform/files/NativePath.h"
#include "platform/process/FolderCompilers.h"
#include "platform/process/ProcessRunner.h"
#include "platform/process/WaitObserver.h"
#include "platform/store/DefaultsKey.h"
#include "platform/store/UserDefaults.h"

#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <utility>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// The compiler writes "name.js" beside "name.coffee", "name.litcoffee" or
// "name.coffee.md".
QByteArray outputPath(const QByteArray &source)
{
    return SourceName::outputName(source);
}

// The clock the kernel stamps files with: a file written after this was read
// never has an earlier modification time.
FileTime fileClockNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return {now.tv_sec, std::int32_t(now.tv_nsec)};
}

// The path from this process's working folder, whatever folder a child runs in.
QByteArray fromHere(const QByteArray &path)
{
    if (path.isEmpty() || path.startsWith('/'))
        return path;
    char here[PATH_MAX];
    return ::getcwd(here, sizeof here) ? QByteArray(here) + '/' + path : path;
}

// How a source is named to Node, which reads its arguments as UTF-8: a path
// that is not would name some other file.
struct NodeName {
    enum class Kind {
        AsItIs,      // the path, unchanged, from the working folder Torvane chose
        InItsFolder, // the run enters the source's folder and names it there
        Unnameable,  // the file's own name is not UTF-8
    } kind = Kind::AsItIs;
    QByteArray workingFolder;
    QByteArray argument;
};

NodeName nodeName(const QByteArray &file)
{
    if (NativePath::isUtf8(file))
        return {NodeName::Kind::AsItIs, QByteArray(), file};
    const qsizetype slash = file.lastIndexOf('/');
    const QByteArray name = file.mid(slash + 1);
    if (slash <= 0 || !NativePath::isUtf8(name))
        return {NodeName::Kind::Unnameable, QByteArray(), QByteArray()};
    return {NodeName::Kind::InItsFolder, file.left(slash), workingFolderLink + name};
}

std::optional<FileTime> modificationTime(const QByteArray &path)
{
    struct stat info {};
    if (::stat(path.constData(), &info) != 0)
        return std::nullopt;
    return FileTime{info.st_mtim.tv_sec, std::int32_t(info.st_mtim.tv_nsec)};
}

} // namespace

CompileBatch::CompileBatch(Watcher &watcher, std::vector<DueSource> due, int jobs, int filesPerRun)
    : watcher_(watcher), services_(watcher.services_), files_(due.size())
{
    for (std::size_t i = 0; i < due.size(); ++i)
        files_[i].due = std::move(due[i]);
    UserDefaults *defaults = services_.defaults;
    if (jobs <= 0)
        jobs = int(std::clamp<qint64>(defaults->integerForKey(DefaultsKey::compileJobs).value_or(0), 0,
                                      Watcher::mostCompileJobs));
    if (jobs <= 0)
        jobs = std::clamp(services_.processes->parallelism(), 1, Watcher::mostCompileJobs);
    if (filesPerRun <= 0) {
        const qint64 most = defaults->integerForKey(DefaultsKey::filesPerCompile).value_or(0);
        filesPerRun = most > 0 ? int(std::min<qint64>(most, 100'000)) : Watcher::defaultFilesPerCompile;
    }
    jobs_ = jobs;
    // Every job gets its share, in runs no larger than asked for. A source
    // Node cannot be handed as it is runs alone: its run has a working
    // folder of its own.
    const std::size_t share = std::max<std::size_t>(
        (files_.size() + std::size_t(jobs) - 1) / std::size_t(jobs), Watcher::filesWorthARun);
    const std::size_t runSize = std::max<std::size_t>(1, std::min<std::size_t>(filesPerRun, share));
    std::vector<std::size_t> run;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (files_[i].due.alone || nodeName(files_[i].due.file).kind != NodeName::Kind::AsItIs) {
            if (!run.empty())
                queue_.push_back(std::exchange(run, {}));
            queue_.push_back({i});
            continue;
        }
        run.push_back(i);
        if (run.size() == runSize)
            queue_.push_back(std::exchange(run, {}));
    }
    if (!run.empty())
        queue_.push_back(std::move(run));
    // Every batch hears every child end: a slot that another folder's run
    // gives back may be this batch's turn.
    connect(services_.processes, &ProcessRunner::finished, this, &CompileBatch::onFinished);
}

CompileBatch::~CompileBatch()
{
    QList<int> tickets;
    for (const auto &[ticket, run] : running_)
        tickets.append(ticket);
    if (!tickets.isEmpty())
        services_.processes->stop(tickets);
    if (started_ && !done_ && files_.size() > 1)
        services_.processes->setProgress({});
}

void CompileBatch::start()
{
    if (started_)
        return;
    started_ = true;
    clock_.start();
    if (files_.size() > 1)
        showProgress();
    scheduleRuns();
}

// Runs start from the event loop, after the runner has counted the child that
// ended, so that the slots seen are the slots free.
void CompileBatch::scheduleRuns()
{
    if (startScheduled_ || done_)
        return;
    startScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        startScheduled_ = false;
        startRuns();
        reportReady();
        finishIfDone();
    });
}

void CompileBatch::startRuns()
{
    if (stopped_)
        leaveQueued();
    while (!queue_.empty() && int(running_.size()) < jobs_ && services_.processes->running() < jobs_) {
        std::vector<std::size_t> files = std::move(queue_.front());
        queue_.pop_front();
        startRun(std::move(files));
    }
}

void CompileBatch::leaveQueued()
{
    for (const std::vector<std::size_t> &run : queue_) {
        for (const std::size_t i : run)
            files_[i].left = true;
    }
    queue_.clear();
}

void CompileBatch::startRun(std::vector<std::size_t> files)
{
    // The preferences and the tools are looked at anew for every run, so a
    // change applies from the next one on.
    UserDefaults *defaults = services_.defaults;
    const std::optional<QString> node = defaults->stringForKey(DefaultsKey::node);
    if (!node || !services_.files->exists(QFile::encodeName(*node))) {
        for (const std::size_t i : files)
            files_[i].outcome = CompileOutcome::nodeMissing();
        return;
    }
    bool ownCompiler = false;
    const std::optional<QByteArray> coffee = compilerScript(ownCompiler);
    if (!coffee) {
        for (const std::size_t i : files)
            files_[i].outcome = CompileOutcome::compilerMissing();
        return;
    }
    // Only a run of one source ever has a working folder of its own.
    const NodeName name = nodeName(files_[files.front()].due.file);
    if (name.kind == NodeName::Kind::Unnameable) {
        files_[files.front()].outcome = CompileOutcome::nameNotUtf8(files_[files.front()].due.file);
        return;
    }
    const bool inItsFolder = name.kind == NodeName::Kind::InItsFolder;
    // Every run is in a folder of its own, never in this process's.
    const QByteArray coffeePath = fromHere(*coffee);
    QList<QByteArray> arguments{coffeePath};
    if (defaults->boolForKey(DefaultsKey::bare))
        arguments.append("-b");
    arguments.append("-c");
    Run run;
    run.node = *node;
    run.coffee = coffeePath;
    run.ownCompiler = ownCompiler;
    if (inItsFolder)
        run.linkedFolder = shownPath(name.workingFolder);
    for (const std::size_t i : files) {
        arguments.append(inItsFolder ? name.argument : files_[i].due.file);
        // A compile may leave the output as it was when its content did not
        // change, but it always writes it: a date from before the run started
        // means nothing was written.
        run.outputsBefore.push_back(modificationTime(outputPath(files_[i].due.file)));
    }
    run.files = std::move(files);
    run.started = fileClockNow();
    const int ticket = services_.processes->startCompile(
        QFile::encodeName(*node), arguments.first(), arguments.mid(1),
        inItsFolder ? name.workingFolder : ProjectCompiler::workingFolder());
    running_.emplace(ticket, std::move(run));
}

std::optional<QByteArray> CompileBatch::compilerScript(bool &own) const
{
    if (services_.compilers) {
        if (std::optional<QByteArray> script = services_.compilers->ownCompiler(watcher_.path())) {
            own = true;
            return script;
        }
    }
    own = false;
    const std::optional<QString> coffee = services_.defaults->stringForKey(DefaultsKey::coffee);
    if (!coffee || !services_.files->exists(QFile::encodeName(*coffee)))
        return std::nullopt;
    return QFile::encodeName(*coffee);
}

void CompileBatch::onFinished(int ticket, const ProcessResult &result)
{
    if (done_)
        return;
    const auto run = running_.find(ticket);
    if (run != running_.end()) {
        const Run ended = std::move(run->second);
        running_.erase(run);
        judge(ended, result);
        reportReady();
        if (files_.size() > 1 && !done_)
            showProgress();
    }
    if (started_)
        scheduleRuns();
}

void CompileBatch::judge(const Run &run, const ProcessResult &result)
{
    if (result.stopped) {
        judgeStopped(run, result);
        return;
    }
    if (result.succeeded()) {
        for (std::size_t k = 0; k < run.files.size(); ++k) {
            const QByteArray &file = files_[run.files[k]].due.file;
            const std::optional<FileTime> after = modificationTime(outputPath(file));
            const bool fresh = after && (*after >= run.started || after != run.outputsBefore[k]);
            files_[run.files[k]].outcome =
                fresh ? CompileOutcome::succeeded(file) : CompileOutcome::wroteNoOutput(file);
        }
        return;
    }
    if (run.files.size() == 1) {
        const QByteArray &file = files_[run.files.front()].due.file;
        Report outcome = CompileOutcome::failed(run.node, file, result, run.linkedFolder);
        // Node ran the file at the "coffee" path as a script and failed on
        // it: the message is about that file, not the source.
        if (outcome.location && CompileOutcome::namesTheScript(*outcome.location, run.coffee))
            outcome = CompileOutcome::notTheCompiler(shownPath(run.coffee), run.ownCompiler, file, result);
        files_[run.files.front()].outcome = std::move(outcome);
        return;
    }
    // A run of several that failed says nothing reliable of which file
    // did: each is compiled again on its own, ahead of the runs not yet
    // started, since the reports wait for them.
    for (auto it = run.files.rbegin(); it != run.files.rend(); ++it)
        queue_.push_front({*it});
}

void CompileBatch::judgeStopped(const Run &run, const ProcessResult &result)
{
    stopped_ = true;
    leaveQueued();
    // Nothing ran: the application is ending, and there is nothing to tell.
    if (result.outcome == ProcessResult::Outcome::NotStarted) {
        for (const std::size_t i : run.files)
            files_[i].left = true;
        return;
    }
    if (run.files.size() == 1) {
        const std::size_t i = run.files.front();
        files_[i].outcome = CompileOutcome::stoppedBeforeTheEnd(files_[i].due.file, result, run.linkedFolder);
        // One beep for a Stop, however many compiles it ended.
        files_[i].outcome->beeps = !stopReported_;
        stopReported_ = true;
        return;
    }
    // Of a run of several, only the files whose output the run had written
    // are known: they compiled. Which of the others hung is not, so none of
    // them is blamed; each gets a compiler of its own at the next scan.
    for (std::size_t k = 0; k < run.files.size(); ++k) {
        File &file = files_[run.files[k]];
        const std::optional<FileTime> after = modificationTime(outputPath(file.due.file));
        if (after && *after >= run.started && after != run.outputsBefore[k]) {
            file.outcome = CompileOutcome::succeeded(file.due.file);
        } else {
            file.left = true;
            if (file.due.relativePath)
                watcher_.runAlone_.insert(*file.due.relativePath);
        }
    }
}

void CompileBatch::reportReady()
{
    while (next_ < files_.size() && (files_[next_].outcome || files_[next_].left)) {
        File &file = files_[next_++];
        if (file.left)
            continue;
        Report &report = *file.outcome;
        if (report.succeeded())
            ++succeeded_;
        else
            ++failed_;
        if (report.missingTool() && files_.size() > 1) {
            // Told once for the whole scan, when it ends; each file still
            // has its line in the log.
            report.notifies = false;
            report.beeps = false;
            ++(report.outcome == Report::Outcome::NodeMissing ? nodeMissing_ : compilerMissing_);
        }
        watcher_.notifyResult(report);
        // Stored after the job: a source saved again while it compiles keeps the
        // date from before, so the next scan finds it later and compiles again.
        // One that no tool could compile keeps no date, so that the scan made
        // once the tool is set compiles it without another save.
        if (report.missingTool())
            watcher_.awaitsTool_ = true;
        else if (file.due.relativePath)
            watcher_.fileStats_.insertOrAssign(*file.due.relativePath, file.due.modified);
        if (file.due.relativePath)
            watcher_.runAlone_.erase(*file.due.relativePath);
    }
}

void CompileBatch::finishIfDone()
{
    if (done_ || !started_ || !running_.empty() || !queue_.empty())
        return;
    reportReady();
    done_ = true;
    if (files_.size() > 1) {
        services_.processes->setProgress({});
        tellMissingTools();
        summarize(clock_.elapsed());
    }
    emit done();
}

void CompileBatch::tellMissingTools()
{
    for (const auto &[count, missing] : {std::pair{nodeMissing_, CompileOutcome::nodeMissing()},
                                         std::pair{compilerMissing_, CompileOutcome::compilerMissing()}}) {
        if (count == 0)
            continue;
        const QString left = count == 1 ? QStringLiteral("1 file was left uncompiled.")
                                        : QStringLiteral("%1 files were left uncompiled.").arg(count);
        // The log has a line for each file already, and the folder list the failure.
        Report told = missing;
        told.message = *missing.message + QLatin1Char(' ') + left;
        told.logs = false;
        services_.reports->report(told);
    }
}

QString CompileBatch::folderName() const
{
    const QString path = NativePath::readable(watcher_.path());
    const QString name = QFileInfo(path).fileName();
    return name.isEmpty() ? path : name;
}

void CompileBatch::showProgress()
{
    services_.processes->setProgress({folderName(), int(next_), int(files_.size())});
}

void CompileBatch::summarize(qint64 elapsedMs)
{
    const int total = int(files_.size());
    const int reported = succeeded_ + failed_;
    const int notCompiled = nodeMissing_ + compilerMissing_;
    const QString seconds = QString::number(double(elapsedMs) / 1000.0, 'f', 2);
    QString outcomes = QStringLiteral("%1 succeeded, %2 failed").arg(succeeded_).arg(failed_ - notCompiled);
    if (notCompiled > 0)
        outcomes += QStringLiteral(", %1 left uncompiled").arg(notCompiled);
    QString line;
    if (reported == total) {
        line = QStringLiteral("Compiled %1 files in %2 in %3 s: %4")
                   .arg(total)
                   .arg(folderName(), seconds, outcomes);
    } else {
        line = QStringLiteral("Stopped compiling %1 after %2 s: %3 of %4 files compiled, %5; the "
                              "other %6 are compiled at the folder's next change")
                   .arg(folderName(), seconds)
                   .arg(reported)
                   .arg(total)
                   .arg(outcomes)
                   .arg(total - reported);
    }
    services_.reports->log(line + QStringLiteral("\n"));
}
