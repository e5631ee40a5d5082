#include "compile/Watcher.h"

#include "compile/CompileBatch.h"
#include "compile/CompileOutcome.h"
#include "compile/PausedFolders.h"
#include "compile/ProjectCompiler.h"
#include "compile/SourceName.h"
#include "platform/files/FileSystem.h"
#include "platform/files/FolderReadError.h"
#include "platform/files/NativePath.h"
#include "platform/process/FolderCompilers.h"
#include "platform/store/DefaultsKey.h"
#include "platform/store/KeyedArchiver.h"
#include "platform/store/KeyedUnarchiver.h"
#include "platform/store/UserDefaults.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The bytes of a URL's path, exactly as they are on disk: names that are not
// UTF-8 survive as percent escapes in the URL and come back unchanged.
QByteArray pathBytes(const QUrl &url)
{
    QByteArray bytes = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
    while (bytes.size() > 1 && bytes.endsWith('/'))
        bytes.chop(1);
    return bytes;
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

// The folders left alone below the folder: its skip patterns, and its
// .gitignore files when it asks for them. The walk, the watches and the
// poller all get this one rule.
SkippedFolders skipRule(const FolderOptions &options, const QByteArray &root)
{
    return SkippedFolders(options.skip, options.gitignore ? root : QByteArray());
}

// The options as far as they change what a compile writes: a change to what
// is walked or removed compiles nothing again.
FolderOptions outputsPart(FolderOptions options)
{
    options.skip.clear();
    options.gitignore = false;
    options.removeOutputs = false;
    options.unknown = {};
    return options;
}

} // namespace

Watcher::Watcher(const QUrl &url, const Services &services) : url_(url), services_(services), outcome_(path())
{
    requireComplete(services_, "A folder record");
}

// The batch goes first: its compilers are stopped and its reports dropped.
Watcher::~Watcher() = default;

std::unique_ptr<Watcher> Watcher::initWithURL(const QUrl &url, const Services &services)
{
    std::unique_ptr<Watcher> watcher(new Watcher(url, services));
    // A folder paused when Torvane last ran compiles nothing at start: its
    // first scan waits for the end of the pause.
    watcher->paused_ = PausedFolders::holds(*services.defaults, watcher->path());
    watcher->compileAll();
    return watcher;
}

void Watcher::compileAll()
{
    scan(Scan::All);
}

void Watcher::compileModifiedFiles()
{
    scan(Scan::Modified);
}

bool Watcher::isCompiling() const
{
    return batch_ != nullptr || (pending_ != Scan::None && !paused_);
}

void Watcher::setPaused(bool paused)
{
    if (paused_ == paused)
        return;
    paused_ = paused;
    if (!paused_ && !batch_ && pending_ != Scan::None)
        scan(std::exchange(pending_, Scan::None));
}

void Watcher::scan(Scan kind)
{
    if (batch_ || paused_) {
        if (kind == Scan::All || pending_ == Scan::None)
            pending_ = kind;
        return;
    }
    awaitsTool_ = false;
    // Outputs written under other options are stale whatever their date.
    if (readOptions())
        kind = Scan::All;
    // Every source is due again: one a Stop leaves uncompiled must not pass
    // for compiled under the date of its last compile.
    if (kind == Scan::All)
        fileStats_.clear();
    std::vector<DueSource> due;
    int sources = 0;
    const bool noteSeen = options_.removeOutputs && !written_.empty();
    std::set<std::string> seen;
    // Listed whole before any is looked at: nothing here changes the tree,
    // so the walk may read several folders at once.
    TreeListing listing = services_.files->list(pathBytes(url_), SourceName::endings(), skipped_);
    for (WalkedEntry &entry : listing.entries) {
        const std::string_view relativePath = entry.relativePath;
        const FileTime &modified = entry.modified;
        if (!options_.literate && SourceName::isLiterate(relativePath))
            continue;
        ++sources;
        if (noteSeen)
            seen.emplace(relativePath);
        if (kind == Scan::Modified) {
            const std::optional<FileTime> stored = fileStats_.find(relativePath);
            // Any other date, earlier ones too: a restore (cp -p, tar, rsync -t)
            // brings older content back under an older date, and a date once set
            // in the future must not hide the next ordinary save.
            if (stored && *stored == modified)
                continue;
        }
        const bool alone = runAlone_.count(entry.relativePath) > 0;
        QByteArray file = pathBytes(fileURL(url_, relativePath));
        due.push_back({std::move(file), std::move(entry.relativePath), modified, alone});
    }
    sourceCount_ = sources;
    noteUnreadable(listing.summary.unreadable, kind == Scan::All);
    if (options_.removeOutputs)
        removeOutputsOfGone(seen);
    else
        written_.clear();
    compileDue(std::move(due), 0, 0);
}

bool Watcher::readOptions()
{
    const QByteArray root = pathBytes(url_);
    const QByteArray file = root + '/' + QFile::encodeName(FolderOptionsFile::fileName);
    std::optional<OptionsStamp> stamp;
    struct stat info {};
    if (::stat(file.constData(), &info) == 0)
        stamp = OptionsStamp{FileTime::of(info.st_mtim), info.st_size};
    if (optionsRead_ && stamp == optionsStamp_)
        return false;
    const bool first = !optionsRead_;
    optionsRead_ = true;
    optionsStamp_ = stamp;
    const FolderOptionsFile::Read read = FolderOptionsFile::read(root);
    const QString folder = NativePath::readable(path());
    optionsProblem_ = read.problem;
    if (!read.problem) {
        // Mended: the same mistake made again is told again.
        toldProblems_.clear();
    } else if (toldProblems_.insert(*read.problem).second) {
        services_.reports->log(
            QStringLiteral("%1: %2. The folder compiles with the defaults until the file is mended.\n")
                .arg(folder, *read.problem),
            LogKind::Failure);
    }
    for (const QString &refused : read.refused)
        tellOnce(QStringLiteral("%1: %2: %3.").arg(folder, FolderOptionsFile::fileName, refused),
                 LogKind::Failure);
    if (!read.unknownKeys.isEmpty())
        tellOnce(QStringLiteral("%1: %2 holds keys this version does not know, left as they are: %3.")
                     .arg(folder, FolderOptionsFile::fileName, read.unknownKeys.join(QStringLiteral(", "))),
                 LogKind::Plain);
    const bool outputsChange = outputsPart(read.options) != outputsPart(options_);
    const bool walkChanges =
        first || read.options.skip != options_.skip || read.options.gitignore != options_.gitignore;
    options_ = read.options;
    if (walkChanges) {
        skipped_ = skipRule(options_, root);
        // The sentence names the folder itself.
        if (const std::optional<QString> problem = skipped_.gitignoreProblem())
            tellOnce(*problem + QLatin1Char('.'), LogKind::Failure);
        if (!first && skipObserver_)
            skipObserver_();
    }
    return !first && outputsChange;
}

void Watcher::tellOnce(const QString &text, LogKind kind)
{
    if (told_.insert(text).second)
        services_.reports->log(text + QLatin1Char('\n'), kind);
}

void Watcher::removeOutputsOfGone(const std::set<std::string> &seen)
{
    const QByteArray root = pathBytes(url_);
    for (auto it = written_.begin(); it != written_.end();) {
        if (seen.count(it->first) > 0 ||
            services_.files->exists(root + '/' + QByteArray::fromStdString(it->first))) {
            ++it;
            continue;
        }
        for (const WrittenOutput &output : it->second) {
            struct stat info {};
            if (::stat(output.path.constData(), &info) != 0)
                continue;
            // Changed since the compile wrote it: someone's edit, not ours
            // to throw away.
            const FileTime modified = FileTime::of(info.st_mtim);
            if (modified != output.modified || info.st_size != output.size)
                continue;
            const QString shown = NativePath::readable(NativePath::toText(output.path));
            if (::unlink(output.path.constData()) == 0)
                services_.reports->log(QStringLiteral("Removed %1: its source is gone.\n").arg(shown));
            else
                services_.reports->log(QStringLiteral("Could not remove %1, whose source is gone: %2\n")
                                           .arg(shown, QString::fromLocal8Bit(std::strerror(errno))),
                                       LogKind::Failure);
        }
        it = written_.erase(it);
    }
}

void Watcher::noteUnreadable(const std::vector<UnreadableFolder> &unreadable, bool everyAgain)
{
    if (unreadable.empty() && outcome_.unreadable().isEmpty())
        return;
    const QByteArray root = pathBytes(url_);
    QStringList notes;
    for (const UnreadableFolder &folder : unreadable) {
        const QByteArray path =
            (root.endsWith('/') ? root : root + '/') + QByteArray::fromStdString(folder.relativePath);
        QString note =
            QStringLiteral("Could not read %1 (%2): its sources are not compiled.")
                .arg(NativePath::readable(NativePath::toText(path)), FolderReadError::reason(folder.error));
        const QString advice = FolderReadError::advice(folder.error);
        if (!advice.isEmpty())
            note += QLatin1Char(' ') + advice;
        notes.append(note);
    }
    // A save elsewhere in the folder scans it again: the log hears of a
    // folder once, not at every save, and again only after it was read.
    for (const QString &note : notes) {
        if (everyAgain || !outcome_.unreadable().contains(note))
            services_.reports->log(note, LogKind::Failure);
    }
    outcome_.setUnreadable(std::move(notes));
}

void Watcher::compileDue(std::vector<DueSource> due, int jobs, int filesPerRun)
{
    if (due.empty()) {
        if (reportObserver_)
            reportObserver_();
        return;
    }
    batch_ = std::make_unique<CompileBatch>(*this, std::move(due), jobs, filesPerRun);
    QObject::connect(batch_.get(), &CompileBatch::done, batch_.get(), [this] { batchDone(); });
    batch_->start();
}

void Watcher::batchDone()
{
    retired_ = std::move(batch_);
    const Scan next = paused_ ? Scan::None : std::exchange(pending_, Scan::None);
    if (next != Scan::None)
        scan(next);
    else if (reportObserver_)
        reportObserver_();
}

void Watcher::compileCoffee(const QUrl &fileUrl)
{
    if (batch_ || paused_) {
        // The folder's scan runs or waits; the file is among what it compiles
        // or will.
        pending_ = pending_ == Scan::All ? Scan::All : Scan::Modified;
        return;
    }
    compileDue({{pathBytes(fileUrl), std::nullopt, {}, true}}, 1, 1);
}

void Watcher::notifyResult(const Report &report)
{
    // A line read in a log or a notification; the console has the whole text.
    Report shown = report;
    if (shown.message && shown.message->size() > readableLength) {
        qsizetype end = readableLength;
        if (shown.message->at(end - 1).isHighSurrogate())
            --end;
        *shown.message = shown.message->left(end) + QChar(0x2026);
        if (shown.location && shown.location->start + shown.location->length > end)
            shown.location.reset();
    }
    outcome_.note(shown, QDateTime::currentDateTime());
    services_.reports->report(shown);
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

QString Watcher::compilerDescription() const
{
    const auto named = [](const QString &script) {
        const std::optional<ProjectCompiler::Package> package =
            ProjectCompiler::ofScript(QFile::encodeName(script));
        return package ? ProjectCompiler::shown(*package) : script;
    };
    if (const std::optional<QString> chosen = ChosenCompilers::forFolder(*services_.defaults, path()))
        return QStringLiteral("%1 (your choice for this folder)").arg(named(*chosen));
    if (options_.compiler == FolderOptions::Compiler::Default) {
        const std::optional<QString> coffee = services_.defaults->stringForKey(DefaultsKey::coffee);
        if (!coffee || coffee->isEmpty())
            return QStringLiteral("No compiler: set it in Preferences");
        return QStringLiteral("%1 (the default, as torvane.json asks)").arg(named(*coffee));
    }
    return services_.compilers ? services_.compilers->describe(path()) : QString();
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
