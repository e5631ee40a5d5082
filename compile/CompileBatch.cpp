#include "compile/CompileBatch.h"

#include "compile/SourceName.h"

#include "compile/ProjectCompiler.h"
#include "compile/StopBeep.h"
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

// The source's path below root, "/"-separated; none when it lies elsewhere.
std::optional<QByteArray> relativeTo(const QByteArray &root, const QByteArray &file)
{
    const QByteArray prefix = root.endsWith('/') ? root : root + '/';
    if (!file.startsWith(prefix))
        return std::nullopt;
    return file.mid(prefix.size());
}

// The compiler looks for a copy of itself below its working folder before
// it runs the one it was named by: these are the places it looks.
bool holdsCompilerCopy(const QByteArray &folder)
{
    for (const char *copy :
         {"/node_modules/coffeescript/lib/coffeescript", "/node_modules/coffeescript/lib/coffee-script",
          "/node_modules/coffee-script/lib/coffee-script"}) {
        if (QFileInfo::exists(QFile::decodeName(folder + copy)))
            return true;
    }
    return false;
}

// The command module beside a compiler script (bin/coffee of its package),
// which Node can be given to run with no look below the working folder.
std::optional<QByteArray> commandModule(const QByteArray &script)
{
    const QString real = QFileInfo(QFile::decodeName(script)).canonicalFilePath();
    if (real.isEmpty())
        return std::nullopt;
    const QString lib = QFileInfo(real).absolutePath() + QStringLiteral("/../lib/");
    for (const char *name : {"coffeescript/command.js", "coffee-script/command.js"}) {
        const QString module = QFileInfo(lib + QLatin1String(name)).canonicalFilePath();
        if (!module.isEmpty())
            return QFile::encodeName(module);
    }
    return std::nullopt;
}

// Runs the command module named next on the command line as the script does:
// it reads its options from the third argument on, as it would after the
// script's path.
constexpr char commandLauncher[] = "require(process.argv[1]).run()";

// The clock the kernel stamps files with: a file written after this was read
// never has an earlier modification time.
FileTime fileClockNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return FileTime::of(now);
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
    return FileTime::of(info.st_mtim);
}

} // namespace

CompileBatch::CompileBatch(Watcher &watcher, std::vector<DueSource> due, int jobs, int filesPerRun)
    : watcher_(watcher), services_(watcher.services_), options_(watcher.options_),
      root_(NativePath::toBytes(watcher.path())), files_(due.size())
{
    for (std::size_t i = 0; i < due.size(); ++i) {
        files_[i].due = std::move(due[i]);
        if (options_.output.empty())
            continue;
        const std::optional<QByteArray> relative = relativeTo(root_, files_[i].due.file);
        if (!relative)
            continue;
        // Always with the "/": the compiler takes an output path whose last
        // name holds a dot ("lib.v2") for the name of one output file.
        if (const std::optional<QString> folder = options_.outputFolderOf(NativePath::toText(*relative)))
            files_[i].outputFolder =
                root_ + '/' + (folder->isEmpty() ? QByteArray() : NativePath::toBytes(*folder) + '/');
    }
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
    const std::size_t runs =
        std::size_t(jobs) *
        (services_.processes->keepsCompilersLoaded() ? std::size_t(Watcher::runsForEachCompiler) : 1);
    const std::size_t share =
        std::max<std::size_t>((files_.size() + runs - 1) / runs, Watcher::filesWorthARun);
    const std::size_t runSize = std::max<std::size_t>(1, std::min<std::size_t>(filesPerRun, share));
    std::vector<std::size_t> run;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (files_[i].due.alone || nodeName(files_[i].due.file).kind != NodeName::Kind::AsItIs) {
            if (!run.empty())
                queue_.push_back(std::exchange(run, {}));
            queue_.push_back({i});
            continue;
        }
        // One "-o" serves a whole run, and the compiler puts every file of
        // the run straight into it: a run holds the files of one output
        // folder.
        if (!run.empty() && files_[run.front()].outputFolder != files_[i].outputFolder)
            queue_.push_back(std::exchange(run, {}));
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
    for (const auto &[ticket, run] : running_) {
        tickets.append(ticket);
        // No batch may be left to hear it end.
        StopBeep::of(*services_.processes).ended(ticket);
    }
    if (!tickets.isEmpty())
        services_.processes->stop(tickets);
    if (started_ && !done_ && files_.size() > 1) {
        services_.processes->setProgress({});
        // The folder was removed, or the application ends: what the scan
        // compiled is no account of the folder.
        stopped_ = true;
        endScan();
    }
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
        if (files_.size() > 1 && !done_)
            showProgress();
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
    QByteArray workingFolder = inItsFolder ? name.workingFolder : ProjectCompiler::workingFolder();
    // A map names its source from the compiler's working folder: run in the
    // watched folder, the maps name it the same way on every teammate's
    // machine. The compiler must not pick a copy of itself from there, so
    // when the folder holds one Node runs the chosen compiler's module. A
    // script that is no package's runs where the others do: its maps still
    // lead to the source on this machine, if not on a teammate's.
    if (options_.sourceMaps != FolderOptions::SourceMaps::None && !inItsFolder) {
        if (!holdsCompilerCopy(root_)) {
            workingFolder = root_;
        } else if (const std::optional<QByteArray> module = commandModule(coffeePath)) {
            workingFolder = root_;
            arguments = {"-e", commandLauncher, *module};
        }
    }
    arguments.append(compileOptions(files_[files.front()]));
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
        run.outputsBefore.push_back(modificationTime(outputOf(files_[i])));
    }
    run.files = std::move(files);
    run.started = fileClockNow();
    // The launcher of the compiler's own module runs in a Node of its own;
    // every other run may go to a compiler that is already loaded.
    const bool launcher = arguments.first() == "-e";
    const int ticket = launcher
                           ? services_.processes->start(QFile::encodeName(*node), arguments, workingFolder)
                           : services_.processes->startCompile(QFile::encodeName(*node), arguments.first(),
                                                               arguments.mid(1), workingFolder);
    run.ticket = ticket;
    running_.emplace(ticket, std::move(run));
    StopBeep::of(*services_.processes).started(ticket);
}

QByteArray CompileBatch::outputOf(const File &file) const
{
    const QByteArray beside = SourceName::outputName(file.due.file);
    if (!file.outputFolder)
        return beside;
    return *file.outputFolder + beside.mid(beside.lastIndexOf('/') + 1);
}

QList<QByteArray> CompileBatch::compileOptions(const File &first) const
{
    QList<QByteArray> options;
    if (options_.bare.value_or(services_.defaults->boolForKey(DefaultsKey::bare)))
        options.append("-b");
    if (!options_.header)
        options.append("--no-header");
    if (options_.sourceMaps == FolderOptions::SourceMaps::File)
        options.append("-m");
    else if (options_.sourceMaps == FolderOptions::SourceMaps::Inline)
        options.append("-M");
    if (first.outputFolder)
        options.append({"-o", *first.outputFolder});
    return options;
}

std::optional<QByteArray> CompileBatch::compilerScript(bool &own) const
{
    // The user's own choice for the folder, made in Folder Options, over
    // anything the folder says of itself.
    if (const std::optional<QString> chosen =
            ChosenCompilers::forFolder(*services_.defaults, watcher_.path())) {
        own = false;
        if (!services_.files->exists(QFile::encodeName(*chosen)))
            return std::nullopt;
        return QFile::encodeName(*chosen);
    }
    if (services_.compilers && options_.compiler == FolderOptions::Compiler::Project) {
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
    StopBeep::of(*services_.processes).ended(ticket);
    if (done_)
        return;
    const auto run = running_.find(ticket);
    if (run != running_.end()) {
        const Run ended = std::move(run->second);
        running_.erase(run);
        // Its reports wait until the runs it leaves room for have started:
        // the compilers would otherwise wait for them.
        judge(ended, result);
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
            const std::optional<FileTime> after = modificationTime(outputOf(files_[run.files[k]]));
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
        // One beep for a Stop, however many compiles of however many
        // folders it ended.
        files_[i].outcome->beeps = StopBeep::of(*services_.processes).claim(run.ticket);
        return;
    }
    // Of a run of several, only the files whose output the run had written
    // are known: they compiled. Which of the others hung is not, so none of
    // them is blamed; each gets a compiler of its own at the next scan.
    for (std::size_t k = 0; k < run.files.size(); ++k) {
        File &file = files_[run.files[k]];
        const std::optional<FileTime> after = modificationTime(outputOf(file));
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
        if (files_.size() > 1) {
            // The sink hears of the scan with its first report: one that
            // leaves every file for later tells nothing.
            if (!scanBegun_)
                services_.reports->beginScan(watcher_.path(), int(files_.size()));
            scanBegun_ = true;
            report.inScanOf = watcher_.path();
        }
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
        if (report.succeeded() && file.due.relativePath && options_.removeOutputs)
            noteWritten(file);
        if (file.due.relativePath)
            watcher_.runAlone_.erase(*file.due.relativePath);
    }
}

void CompileBatch::noteWritten(const File &file)
{
    std::vector<WrittenOutput> outputs;
    const QByteArray js = outputOf(file);
    for (const QByteArray &path : {js, js + ".map"}) {
        if (path != js && options_.sourceMaps != FolderOptions::SourceMaps::File)
            continue;
        struct stat info {};
        if (::stat(path.constData(), &info) == 0)
            outputs.push_back({path, FileTime::of(info.st_mtim), info.st_size});
    }
    watcher_.written_[*file.due.relativePath] = std::move(outputs);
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
        endScan();
    }
    emit done();
}

void CompileBatch::endScan()
{
    if (!std::exchange(scanBegun_, false))
        return;
    const int notCompiled = nodeMissing_ + compilerMissing_;
    ScanSummary summary;
    summary.folder = watcher_.path();
    summary.name = folderName();
    summary.succeeded = succeeded_;
    summary.failed = failed_ - notCompiled;
    summary.left = int(files_.size()) - succeeded_ - summary.failed;
    summary.stopped = stopped_;
    services_.reports->endScan(summary);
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
    // Runs end out of the walk's order, and the reports wait for the files
    // before them: what is done is every file with an outcome.
    const auto done = std::count_if(files_.begin(), files_.end(),
                                    [](const File &file) { return file.outcome || file.left; });
    services_.processes->setProgress({folderName(), int(done), int(files_.size())});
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
