#include "compile/Watcher.h"

#include "log/LogTarget.h"
#include "platform/desktop/Beeper.h"
#include "platform/desktop/ConsoleLog.h"
#include "platform/desktop/DesktopNotifier.h"
#include "platform/desktop/ImageLibrary.h"
#include "platform/files/FileSystem.h"
#include "platform/process/ProcessRunner.h"
#include "platform/store/KeyedArchiver.h"
#include "platform/store/KeyedUnarchiver.h"
#include "platform/store/UserDefaults.h"

#include <QFile>
#include <QStringDecoder>

#include <string_view>

#include <sys/stat.h>
#include <time.h>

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

Watcher::Watcher(const QUrl &url, const Services &services) : url_(url), services_(services)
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

void Watcher::compileAll()
{
    const auto visit = [&](std::string_view relativePath, const FileTime &modified) {
        compileCoffee(fileURL(url_, relativePath));
        // Stored after the job: a source saved again while it compiles keeps the
        // date from before, so the next scan finds it later and compiles again.
        fileStats_.insertOrAssign(relativePath, modified);
    };
    services_.files->enumerate(pathBytes(url_), sourceEnding, visit);
}

void Watcher::compileModifiedFiles()
{
    const auto visit = [&](std::string_view relativePath, const FileTime &modified) {
        const std::optional<FileTime> stored = fileStats_.find(relativePath);
        // Any other date, earlier ones too: a restore (cp -p, tar, rsync -t)
        // brings older content back under an older date, and a date once set in
        // the future must not hide the next ordinary save.
        if (!stored || *stored != modified)
            compileCoffee(fileURL(url_, relativePath));
        fileStats_.insertOrAssign(relativePath, modified);
    };
    services_.files->enumerate(pathBytes(url_), sourceEnding, visit);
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

std::optional<FileTime> modificationTime(const QByteArray &path)
{
    struct stat info {};
    if (::stat(path.constData(), &info) != 0)
        return std::nullopt;
    return FileTime{info.st_mtim.tv_sec, std::int32_t(info.st_mtim.tv_nsec)};
}

} // namespace

void Watcher::compileCoffee(const QUrl &fileUrl)
{
    UserDefaults *defaults = services_.defaults;

    const std::optional<QString> node = defaults->stringForKey(DefaultsKey::node);
    if (!node || !services_.files->exists(QFile::encodeName(*node))) {
        notifyResult(QStringLiteral("Node executable not found"), sadIcon,
                     QStringLiteral("Please install Node and set correct path at Preferences."), false);
        services_.beeper->beep();
        return;
    }
    const std::optional<QString> coffee = defaults->stringForKey(DefaultsKey::coffee);
    if (!coffee || !services_.files->exists(QFile::encodeName(*coffee))) {
        notifyResult(QStringLiteral("CoffeeScript compiler not found"), sadIcon,
                     QStringLiteral("Please install CoffeeScript and set correct path at Preferences."),
                     false);
        services_.beeper->beep();
        return;
    }

    const QByteArray file = pathBytes(fileUrl);
    QList<QByteArray> arguments{QFile::encodeName(*coffee)};
    if (defaults->boolForKey(DefaultsKey::bare))
        arguments.append("-b");
    arguments.append("-c");
    arguments.append(file);

    // A compile may leave the output as it was when its content did not
    // change, but it always writes it: a date from before the job started
    // means nothing was written.
    const QByteArray output = outputPath(file);
    const std::optional<FileTime> outputBefore = modificationTime(output);
    const FileTime started = fileClockNow();
    const ProcessResult result = services_.processes->run(QFile::encodeName(*node), arguments);

    // Nothing ran: the application is ending, and there is nothing to tell.
    if (result.stopped && result.outcome == ProcessResult::Outcome::NotStarted)
        return;
    if (result.stopped) {
        // The user ended a compile that did not finish; whatever it wrote may
        // say why it hung.
        if (!result.output.isEmpty())
            services_.console->log(decodeUtf8(result.output).value_or(QStringLiteral("(null)")));
        notifyResult(QStringLiteral("Compile Failed"), sadIcon,
                     QStringLiteral("Stopped after %1 s, before the compiler had finished %2.")
                         .arg(result.stoppedAfterMs / 1000)
                         .arg(QFile::decodeName(file)),
                     true);
        services_.beeper->beep();
        return;
    }

    if (result.succeeded()) {
        const std::optional<FileTime> outputAfter = modificationTime(output);
        if (outputAfter && (*outputAfter >= started || outputAfter != outputBefore)) {
            notifyResult(QStringLiteral("Compile Succeeded"), happyIcon, QFile::decodeName(file), false);
            return;
        }
        // Node ran something that ended well but was no compiler: the
        // CoffeeScript package's own folder, say, instead of its bin/coffee.
        notifyResult(QStringLiteral("Compile Failed"), sadIcon,
                     QStringLiteral("The compiler wrote no output for %1. Check the compiler path in "
                                    "Preferences: it must be the file named coffee in the CoffeeScript "
                                    "package's bin folder.")
                         .arg(QFile::decodeName(file)),
                     true);
        services_.beeper->beep();
        return;
    }

    std::optional<QString> firstLine;
    if (result.outcome == ProcessResult::Outcome::NotStarted) {
        // Something is at the "node" path, but it is no program that can run:
        // silence here would look like nothing needed compiling.
        // The runner's phrase reads on from the path ("could not be started: it is a folder").
        const QString reason =
            result.startError.isEmpty() ? QStringLiteral("could not be started") : result.startError;
        const QString message =
            QStringLiteral("The Node program at %1 %2. Set the path of the Node executable "
                           "in Preferences.")
                .arg(*node, reason);
        services_.console->log(message);
        firstLine = message;
    } else {
        // A cut can fall inside a character; that part of one is no reason to
        // lose the whole text.
        const std::optional<QString> output =
            decodeUtf8(result.outputCut > 0 ? withoutPartialCharacter(result.output) : result.output);
        QString record = output.value_or(QStringLiteral("(null)"));
        if (result.outputCut > 0)
            record += QStringLiteral("\n[%1 more bytes of output were cut]").arg(result.outputCut);
        services_.console->log(record);
        if (output)
            firstLine = output->left(output->indexOf(QLatin1Char('\n'))); // left(-1) is the whole text
    }
    notifyResult(QStringLiteral("Compile Failed"), sadIcon, firstLine, true);
    services_.beeper->beep();
}

void Watcher::notifyResult(const QString &title, const QString &icon, const std::optional<QString> &text,
                           bool isSticky)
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
                         QStringLiteral("\n"));
    const std::optional<QByteArray> iconData = services_.images->tiffRepresentationOfImageNamed(icon);
    services_.notifier->postNotification(title, shown, title, iconData, 0, isSticky, QVariant());
}

QString Watcher::path() const
{
    QString folder = url_.path();
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    return folder;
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
