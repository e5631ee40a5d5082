#include "compile/Watcher.h"

#include "log/LogTarget.h"
#include "platform/desktop/Beeper.h"
#include "platform/desktop/ConsoleLog.h"
#include "platform/desktop/DesktopNotifier.h"
#include "platform/desktop/ImageLibrary.h"
#include "platform/files/FileSystem.h"
#include "platform/files/NativePath.h"
#include "platform/process/ProcessRunner.h"
#include "platform/process/WaitObserver.h"
#include "platform/store/KeyedArchiver.h"
#include "platform/store/KeyedUnarchiver.h"
#include "platform/store/UserDefaults.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>
#include <climits>
#include <deque>
#include <map>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

const QString happyIcon = QStringLiteral("Smiley.png");
const QString sadIcon = QStringLiteral("Smiley Sad Blue.png");

// Byte-exact and case-sensitive: "A.COFFEE" and "a.coffee~" are not sources,
// a hidden file named just ".coffee" is. The walk yields nothing else, so
// nothing else is dated or kept: a dependency folder of 100,000 files costs a
// scan its directory listings and the snapshot nothing.
constexpr std::string_view sourceEnding = ".coffee";

// The bytes of a URL's path, exactly as they are on disk: names that are not
// UTF-8 survive as percent escapes in the URL and come back unchanged.
QByteArray pathBytes(const QUrl &url)
{
    QByteArray bytes = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
    while (bytes.size() > 1 && bytes.endsWith('/'))
        bytes.chop(1);
    return bytes;
}

// Strict: a single byte that is not UTF-8 makes the whole output undecodable,
// rather than quietly turning into replacement characters.
std::optional<QString> decodeUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// The file's URL: the relative path appended to the folder's as path components,
// its raw bytes percent-encoded so that QUrl keeps them as they are.
QUrl fileURL(const QUrl &folder, std::string_view relativePath)
{
    QByteArray encoded = folder.path(QUrl::FullyEncoded).toLatin1();
    if (!encoded.endsWith('/'))
        encoded.append('/');
    encoded.append(QByteArray(relativePath.data(), qsizetype(relativePath.size())).toPercentEncoding("/"));
    QUrl fileUrl = folder;
    fileUrl.setPath(QString::fromLatin1(encoded), QUrl::StrictMode);
    return fileUrl;
}

} // namespace

Watcher::Watcher(const QUrl &url, const Services &services)
    : url_(url), services_(services), outcome_(NativePath::readable(path()))
{
    requireComplete(services_, "A folder record");
}

Watcher::~Watcher() = default;

std::unique_ptr<Watcher> Watcher::initWithURL(const QUrl &url, const Services &services)
{
    std::unique_ptr<Watcher> watcher(new Watcher(url, services));
    watcher->compileAll();
    return watcher;
}

struct Watcher::Due {
    QByteArray file; // the absolute path, as it is on disk
    std::optional<std::string> relativePath;
    FileTime modified;
};

void Watcher::compileAll()
{
    std::vector<Due> due;
    // The walk yields only the sources.
    const auto visit = [&](std::string_view relativePath, const FileTime &modified) {
        due.push_back({pathBytes(fileURL(url_, relativePath)), std::string(relativePath), modified});
    };
    services_.files->enumerate(pathBytes(url_), sourceEnding, visit);
    sourceCount_ = int(due.size());
    compileDue(due, 0, 0);
}

void Watcher::compileModifiedFiles()
{
    std::vector<Due> due;
    int sources = 0;
    const auto visit = [&](std::string_view relativePath, const FileTime &modified) {
        ++sources;
        const std::optional<FileTime> stored = fileStats_.find(relativePath);
        // Any other date, earlier ones too: a restore (cp -p, tar, rsync -t)
        // brings older content back under an older date, and a date once set in
        // the future must not hide the next ordinary save.
        if (!stored || *stored != modified)
            due.push_back({pathBytes(fileURL(url_, relativePath)), std::string(relativePath), modified});
    };
    services_.files->enumerate(pathBytes(url_), sourceEnding, visit);
    sourceCount_ = sources;
    compileDue(due, 0, 0);
}

namespace {

// The compiler writes "name.js" beside "name.coffee".
QByteArray outputPath(const QByteArray &source)
{
    return (source.endsWith(".coffee") ? source.chopped(int(sizeof ".coffee") - 1) : source) + ".js";
}

// The clock the kernel stamps files with: a file written after this was read
// never has an earlier modification time.
FileTime fileClockNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return {now.tv_sec, std::int32_t(now.tv_nsec)};
}

// The bytes without a last UTF-8 sequence that a cut left incomplete.
QByteArray withoutPartialCharacter(const QByteArray &bytes)
{
    qsizetype lead = bytes.size() - 1;
    while (lead >= 0 && bytes.size() - lead <= 4 && (uchar(bytes.at(lead)) & 0xC0) == 0x80)
        --lead;
    if (lead < 0)
        return bytes;
    const uchar first = uchar(bytes.at(lead));
    const qsizetype length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    return bytes.size() - lead < length ? bytes.left(lead) : bytes;
}

// What a person is shown of a path on disk.
QString shownPath(const QByteArray &path)
{
    return NativePath::readable(NativePath::toText(path));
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
        AsItIs,      // the path, unchanged, from Torvane's own working folder
        InItsFolder, // the run enters the source's folder and names it there
        Unnameable,  // the file's own name is not UTF-8
    } kind = Kind::AsItIs;
    QByteArray workingFolder;
    QByteArray argument;
};

// Node makes even a relative name absolute through the path of its working
// folder, which it reads as UTF-8 as well; the kernel's link to the working
// folder is text, and leads to the folder itself.
constexpr char workingFolderLink[] = "/proc/self/cwd/";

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

namespace {

// What one file's compile comes to: the report, and what goes with it.
struct Outcome {
    QString title;
    QString icon;
    std::optional<QString> text;
    bool isSticky = false;
    // Written to the console before the report.
    std::optional<QString> consoleRecord;
    bool beeps = false;
    // Which missing tool kept the file from being compiled, if one did.
    enum class Missing { None, Node, Compiler } missing = Missing::None;

    bool succeeded() const { return title == QStringLiteral("Compile Succeeded"); }
};

Outcome nodeMissing()
{
    return {QStringLiteral("Node executable not found"),
            sadIcon,
            QStringLiteral("Please install Node and set correct path at Preferences."),
            false,
            std::nullopt,
            true,
            Outcome::Missing::Node};
}

Outcome compilerMissing()
{
    return {QStringLiteral("CoffeeScript compiler not found"),
            sadIcon,
            QStringLiteral("Please install CoffeeScript and set correct path at Preferences."),
            false,
            std::nullopt,
            true,
            Outcome::Missing::Compiler};
}

Outcome succeeded(const QByteArray &file)
{
    return {QStringLiteral("Compile Succeeded"), happyIcon, shownPath(file), false, std::nullopt, false};
}

// Nothing can name such a file to Node, so the compiler is not run for it.
Outcome nameNotUtf8(const QByteArray &file)
{
    const QString message = QStringLiteral("%1 cannot be compiled: Node cannot open a file whose name is not "
                                           "UTF-8. Rename the file to compile it.")
                                .arg(shownPath(file));
    return {QStringLiteral("Compile Failed"), sadIcon, message, true, message, true};
}

// Node ran something that ended well but was no compiler: the CoffeeScript
// package's own folder, say, instead of its bin/coffee.
Outcome wroteNoOutput(const QByteArray &file)
{
    return {QStringLiteral("Compile Failed"),
            sadIcon,
            QStringLiteral("The compiler wrote no output for %1. Check the compiler path in "
                           "Preferences: it must be the file named coffee in the CoffeeScript "
                           "package's bin folder.")
                .arg(shownPath(file)),
            true,
            std::nullopt,
            true};
}

// The compiler's output, with the source's folder named as a person reads it
// where the run named it by the link to its working folder.
std::optional<QString> compilerOutput(const QByteArray &bytes, const std::optional<QString> &linkedFolder)
{
    std::optional<QString> text = decodeUtf8(bytes);
    if (text && linkedFolder)
        text->replace(QLatin1String(workingFolderLink), *linkedFolder + QLatin1Char('/'));
    return text;
}

// The user ended a compile that did not finish; whatever it wrote may say why
// it hung.
Outcome stoppedBeforeTheEnd(const QByteArray &file, const ProcessResult &result,
                            const std::optional<QString> &linkedFolder)
{
    std::optional<QString> record;
    if (!result.output.isEmpty())
        record = compilerOutput(result.output, linkedFolder).value_or(QStringLiteral("(null)"));
    return {QStringLiteral("Compile Failed"),
            sadIcon,
            QStringLiteral("Stopped after %1 s, before the compiler had finished %2.")
                .arg(result.stoppedAfterMs / 1000)
                .arg(shownPath(file)),
            true,
            record,
            true};
}

// A run of one file that did not end well, nor was stopped.
Outcome failed(const QString &node, const QByteArray &file, const ProcessResult &result,
               const std::optional<QString> &linkedFolder)
{
    Outcome outcome{QStringLiteral("Compile Failed"), sadIcon, std::nullopt, true, std::nullopt, true};
    if (result.workingFolderUnusable) {
        // The source's folder went between the scan and the run; Node is fine.
        // The runner's phrase reads on from "could not be started: ".
        const QString message = QStringLiteral("%1 could not be compiled: %2.")
                                    .arg(shownPath(file), result.startError.section(QStringLiteral(": "), 1));
        outcome.consoleRecord = message;
        outcome.text = message;
        return outcome;
    }
    if (result.outcome == ProcessResult::Outcome::NotStarted) {
        // Something is at the "node" path, but it is no program that can run:
        // silence here would look like nothing needed compiling.
        // The runner's phrase reads on from the path ("could not be started: it is a folder").
        const QString reason =
            result.startError.isEmpty() ? QStringLiteral("could not be started") : result.startError;
        const QString message =
            QStringLiteral("The Node program at %1 %2. Set the path of the Node executable "
                           "in Preferences.")
                .arg(node, reason);
        outcome.consoleRecord = message;
        outcome.text = message;
        return outcome;
    }
    // A cut can fall inside a character; that part of one is no reason to
    // lose the whole text.
    const std::optional<QString> output = compilerOutput(
        result.outputCut > 0 ? withoutPartialCharacter(result.output) : result.output, linkedFolder);
    QString record = output.value_or(QStringLiteral("(null)"));
    if (result.outputCut > 0)
        record += QStringLiteral("\n[%1 more bytes of output were cut]").arg(result.outputCut);
    outcome.consoleRecord = record;
    if (output)
        outcome.text = output->left(output->indexOf(QLatin1Char('\n'))); // left(-1) is the whole text
    return outcome;
}

} // namespace

// The compiles of one scan: the due files in the walk's order, given out in
// runs of several files to several compilers at once, and reported one by one
// in that order, each once those before it are.
class Watcher::Compiles {
public:
    Compiles(Watcher &watcher, std::vector<Due> &due, int jobs, int filesPerRun)
        : watcher_(watcher), services_(watcher.services_), files_(due.size())
    {
        for (std::size_t i = 0; i < due.size(); ++i)
            files_[i].due = std::move(due[i]);
        UserDefaults *defaults = services_.defaults;
        if (jobs <= 0)
            jobs = int(std::clamp<qint64>(defaults->integerForKey(DefaultsKey::compileJobs).value_or(0), 0,
                                          mostCompileJobs));
        if (jobs <= 0)
            jobs = std::clamp(services_.processes->parallelism(), 1, mostCompileJobs);
        if (filesPerRun <= 0) {
            const qint64 most = defaults->integerForKey(DefaultsKey::filesPerCompile).value_or(0);
            filesPerRun = most > 0 ? int(std::min<qint64>(most, 100'000)) : defaultFilesPerCompile;
        }
        jobs_ = jobs;
        // Every job gets its share, in runs no larger than asked for. A source
        // Node cannot be handed as it is runs alone: its run has a working
        // folder of its own.
        const std::size_t share = std::max<std::size_t>(
            (files_.size() + std::size_t(jobs) - 1) / std::size_t(jobs), filesWorthARun);
        const std::size_t runSize = std::max<std::size_t>(1, std::min<std::size_t>(filesPerRun, share));
        std::vector<std::size_t> run;
        for (std::size_t i = 0; i < files_.size(); ++i) {
            if (nodeName(files_[i].due.file).kind != NodeName::Kind::AsItIs) {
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
    }

    void compile()
    {
        const qsizetype total = qsizetype(files_.size());
        const bool several = total > 1;
        QElapsedTimer clock;
        clock.start();
        if (several)
            showProgress();
        startRuns();
        while (!running_.empty()) {
            ProcessRunner::Finished finished = services_.processes->waitForAny();
            auto run = running_.find(finished.ticket);
            if (run == running_.end()) {
                // The runner has lost the runs still out: what they held is
                // left for the next scan rather than waited for without end.
                stopped_ = true;
                for (const auto &[ticket, out] : running_) {
                    for (const std::size_t i : out.files)
                        files_[i].left = true;
                }
                running_.clear();
                startRuns();
                break;
            }
            const Run ended = std::move(run->second);
            running_.erase(run);
            judge(ended, finished.result);
            reportReady();
            if (several)
                showProgress();
            startRuns();
        }
        reportReady();
        if (!several)
            return;
        services_.processes->setProgress({});
        tellMissingTools();
        summarize(clock.elapsed());
    }

private:
    struct File {
        Due due;
        std::optional<Outcome> outcome;
        // Not compiled: the scan was stopped before it was.
        bool left = false;
    };
    struct Run {
        std::vector<std::size_t> files;
        QString node;
        // The source's folder as a person reads it, when the run named the
        // source through the link to its working folder.
        std::optional<QString> linkedFolder;
        std::vector<std::optional<FileTime>> outputsBefore;
        FileTime started;
    };

    void startRuns()
    {
        while (!stopped_ && !queue_.empty() && int(running_.size()) < jobs_) {
            std::vector<std::size_t> files = std::move(queue_.front());
            queue_.pop_front();
            startRun(std::move(files));
        }
        if (stopped_) {
            for (const std::vector<std::size_t> &run : queue_) {
                for (const std::size_t i : run)
                    files_[i].left = true;
            }
            queue_.clear();
        }
    }

    void startRun(std::vector<std::size_t> files)
    {
        // The preferences and the tools are looked at anew for every run, so a
        // change applies from the next one on.
        UserDefaults *defaults = services_.defaults;
        const std::optional<QString> node = defaults->stringForKey(DefaultsKey::node);
        if (!node || !services_.files->exists(QFile::encodeName(*node))) {
            for (const std::size_t i : files)
                files_[i].outcome = nodeMissing();
            return;
        }
        const std::optional<QString> coffee = defaults->stringForKey(DefaultsKey::coffee);
        if (!coffee || !services_.files->exists(QFile::encodeName(*coffee))) {
            for (const std::size_t i : files)
                files_[i].outcome = compilerMissing();
            return;
        }
        // Only a run of one source ever has a working folder of its own.
        const NodeName name = nodeName(files_[files.front()].due.file);
        if (name.kind == NodeName::Kind::Unnameable) {
            files_[files.front()].outcome = nameNotUtf8(files_[files.front()].due.file);
            return;
        }
        const bool inItsFolder = name.kind == NodeName::Kind::InItsFolder;
        const QByteArray coffeePath = QFile::encodeName(*coffee);
        QList<QByteArray> arguments{inItsFolder ? fromHere(coffeePath) : coffeePath};
        if (defaults->boolForKey(DefaultsKey::bare))
            arguments.append("-b");
        arguments.append("-c");
        Run run;
        run.node = *node;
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
        const int ticket =
            services_.processes->start(QFile::encodeName(*node), arguments, name.workingFolder);
        running_.emplace(ticket, std::move(run));
    }

    void judge(const Run &run, const ProcessResult &result)
    {
        if (result.stopped) {
            stopped_ = true;
            for (const std::size_t i : run.files) {
                // Nothing ran: the scan was stopped, or the application is
                // ending, and there is nothing to tell.
                if (result.outcome == ProcessResult::Outcome::NotStarted)
                    files_[i].left = true;
                else
                    files_[i].outcome = stoppedBeforeTheEnd(files_[i].due.file, result, run.linkedFolder);
            }
            return;
        }
        if (result.succeeded()) {
            for (std::size_t k = 0; k < run.files.size(); ++k) {
                const QByteArray &file = files_[run.files[k]].due.file;
                const std::optional<FileTime> after = modificationTime(outputPath(file));
                const bool fresh = after && (*after >= run.started || after != run.outputsBefore[k]);
                files_[run.files[k]].outcome = fresh ? succeeded(file) : wroteNoOutput(file);
            }
            return;
        }
        if (run.files.size() == 1) {
            files_[run.files.front()].outcome =
                failed(run.node, files_[run.files.front()].due.file, result, run.linkedFolder);
            return;
        }
        // A run of several that failed says nothing reliable of which file
        // did: each is compiled again on its own, ahead of the runs not yet
        // started, since the reports wait for them.
        for (auto it = run.files.rbegin(); it != run.files.rend(); ++it)
            queue_.push_front({*it});
    }

    void reportReady()
    {
        while (next_ < files_.size() && (files_[next_].outcome || files_[next_].left)) {
            File &file = files_[next_++];
            if (file.left)
                continue;
            const Outcome &outcome = *file.outcome;
            if (outcome.succeeded())
                ++succeeded_;
            else
                ++failed_;
            if (outcome.missing != Outcome::Missing::None && files_.size() > 1) {
                // Told once for the whole scan, when it ends; each file still
                // has its line in the log.
                LogTarget::appendLog(outcome.title + QStringLiteral(": ") +
                                         outcome.text.value_or(QStringLiteral("(null)")) +
                                         QStringLiteral("\n"),
                                     LogKind::Failure);
                ++(outcome.missing == Outcome::Missing::Node ? nodeMissing_ : compilerMissing_);
            } else {
                report(outcome, file.due.file);
            }
            // Stored after the job: a source saved again while it compiles keeps the
            // date from before, so the next scan finds it later and compiles again.
            if (file.due.relativePath)
                watcher_.fileStats_.insertOrAssign(*file.due.relativePath, file.due.modified);
        }
    }

    void report(const Outcome &outcome, const QByteArray &file)
    {
        if (outcome.consoleRecord)
            services_.console->log(*outcome.consoleRecord);
        // A missing tool says nothing about the file itself.
        const QString source =
            outcome.missing == Outcome::Missing::None ? NativePath::toText(file) : QString();
        watcher_.notifyResult(outcome.title, outcome.icon, outcome.text, outcome.isSticky, source);
        if (outcome.beeps)
            services_.beeper->beep();
    }

    void tellMissingTools()
    {
        for (const auto &[count, outcome] :
             {std::pair{nodeMissing_, nodeMissing()}, std::pair{compilerMissing_, compilerMissing()}}) {
            if (count == 0)
                continue;
            const QString left = count == 1 ? QStringLiteral("1 file was left uncompiled.")
                                            : QStringLiteral("%1 files were left uncompiled.").arg(count);
            const std::optional<QByteArray> icon =
                services_.images->tiffRepresentationOfImageNamed(outcome.icon);
            services_.notifier->postNotification(outcome.title, *outcome.text + QLatin1Char(' ') + left,
                                                 outcome.title, icon, 0, false, QVariant());
            services_.beeper->beep();
            watcher_.noteReport(false, outcome.title, outcome.text);
        }
    }

    QString folderName() const
    {
        const QString path = NativePath::readable(watcher_.path());
        const QString name = QFileInfo(path).fileName();
        return name.isEmpty() ? path : name;
    }

    void showProgress() { services_.processes->setProgress({folderName(), int(next_), int(files_.size())}); }

    void summarize(qint64 elapsedMs)
    {
        const int total = int(files_.size());
        const int reported = succeeded_ + failed_;
        const int notCompiled = nodeMissing_ + compilerMissing_;
        const QString seconds = QString::number(double(elapsedMs) / 1000.0, 'f', 2);
        QString outcomes =
            QStringLiteral("%1 succeeded, %2 failed").arg(succeeded_).arg(failed_ - notCompiled);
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
        LogTarget::appendLog(line + QStringLiteral("\n"));
    }

    Watcher &watcher_;
    const Services &services_;
    std::vector<File> files_;
    std::deque<std::vector<std::size_t>> queue_;
    std::map<int, Run> running_;
    int jobs_ = 1;
    std::size_t next_ = 0;
    bool stopped_ = false;
    int succeeded_ = 0;
    int failed_ = 0;
    int nodeMissing_ = 0;
    int compilerMissing_ = 0;
};

void Watcher::compileDue(std::vector<Due> &due, int jobs, int filesPerRun)
{
    if (due.empty())
        return;
    Compiles compiles(*this, due, jobs, filesPerRun);
    compiles.compile();
}

void Watcher::compileCoffee(const QUrl &fileUrl)
{
    std::vector<Due> due{{pathBytes(fileUrl), std::nullopt, {}}};
    compileDue(due, 1, 1);
}

void Watcher::notifyResult(const QString &title, const QString &icon, const std::optional<QString> &text,
                           bool isSticky, const QString &source)
{
    // A line read in a log or a notification; the console has the whole text.
    std::optional<QString> shown = text;
    if (shown && shown->size() > readableLength) {
        qsizetype end = readableLength;
        if (shown->at(end - 1).isHighSurrogate())
            --end;
        *shown = shown->left(end) + QChar(0x2026);
    }
    LogTarget::appendLog(title + QStringLiteral(": ") + shown.value_or(QStringLiteral("(null)")) +
                             QStringLiteral("\n"),
                         icon == sadIcon ? LogKind::Failure : LogKind::Plain);
    const std::optional<QByteArray> iconData = services_.images->tiffRepresentationOfImageNamed(icon);
    services_.notifier->postNotification(title, shown, title, iconData, 0, isSticky,
                                         source.isEmpty() ? QVariant() : QVariant(source));
    noteReport(icon == happyIcon, title, shown);
}

void Watcher::noteReport(bool succeeded, const QString &title, const std::optional<QString> &text)
{
    outcome_.note(succeeded, title, text, QDateTime::currentDateTime());
    if (reportObserver_)
        reportObserver_();
}

QString Watcher::path() const
{
    // QUrl's own text of a name that is not UTF-8 has U+FFFD in it, which
    // names some other folder: the event source would wait for that one.
    return NativePath::toText(pathBytes(url_));
}

QString Watcher::description() const
{
    return path();
}

// The archived form: the folder URL under "url" and nothing else, so a record
// read back starts with an empty snapshot and compiles its whole folder.
const QString Watcher::archivedClass = QStringLiteral("Watcher");

std::unique_ptr<Watcher> Watcher::initWithCoder(KeyedUnarchiver &coder, const Services &services)
{
    if (!coder.decodeClass(archivedClass))
        return nullptr;
    const std::optional<QUrl> url = coder.decodeURLForKey(QStringLiteral("url"));
    if (!url)
        return nullptr;
    return initWithURL(*url, services);
}

void Watcher::encodeWithCoder(KeyedArchiver &coder) const
{
    coder.encodeURL(url_, QStringLiteral("url"));
}
