/*
 * Keeps start images for compilers in a cache folder, each named by a hash of what it depends on,
 * and runs one child Node at a time to make absent ones. A caller that gets nothing from imageFor
 * records the need with want, then calls makeWanted. When the child ends, finishMaking renames its
 * temporary file into place, emits made and calls makeWanted again, so the queue empties itself. A
 * path in refused_ is neither handed out nor made.
 */
#include "platform/process/CompilerImages.h"

#include "platform/process/WarmCompiler.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QTimer>

#include <csignal>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Making one takes well under a second of CPU; one that takes this long at
// the lowest priority is stuck.
constexpr int makingLimitMs = 300000;
constexpr std::time_t unusedForSeconds = 30 * 24 * 3600;
constexpr std::time_t halfWrittenForSeconds = 24 * 3600;

const QByteArray &driverHash()
{
    static const QByteArray hash =
        QCryptographicHash::hash(WarmCompiler::driverScript(), QCryptographicHash::Sha256).toHex();
    return hash;
}

void dateAnew(const QByteArray &path)
{
    ::utimensat(AT_FDCWD, path.constData(), nullptr, 0);
}

} // namespace

CompilerImages::CompilerImages(QObject *parent) : QObject(parent) {}

CompilerImages::~CompilerImages()
{
    stop();
}

QByteArray CompilerImages::folder()
{
    // As the driver finds the cache folder.
    const QByteArray given = qgetenv("XDG_CACHE_HOME");
    // A relative XDG_CACHE_HOME counts as unset: with "cache" the base is still .cache in the home
    // folder.
    const QByteArray base = given.startsWith('/') ? given : QFile::encodeName(QDir::homePath()) + "/.cache";
    return base + "/torvane/compiler-images";
}

QByteArray CompilerImages::pathFor(const QByteArray &identity)
{
    QCryptographicHash key(QCryptographicHash::Sha256);
    key.addData(driverHash());
    // The zero bytes keep the fields apart: without them identity "ab" with options "c" would hash
    // the same as "a" with "bc", and two images would share a name.
    key.addData(QByteArray(1, '\0') + identity + '\0');
    // Node refuses an image made under other V8 flags, which may come from here.
    key.addData(qgetenv("NODE_OPTIONS"));
    return folder() + '/' + key.result().toHex() + ".image";
}

QByteArray CompilerImages::imageFor(const QByteArray &identity)
{
    if (!enabled_)
        return {};
    const QByteArray image = pathFor(identity);
    if (refused_.contains(image) || ::access(image.constData(), R_OK) != 0)
        return {};
    // removeUnused goes by the modification time, so the first use in this process renews it.
    if (!used_.contains(image)) {
        used_.insert(image);
        dateAnew(image);
    }
    return image;
}

void CompilerImages::want(const QByteArray &identity, const QByteArray &node, const QByteArray &coffee)
{
    if (!enabled_)
        return;
    const QByteArray image = pathFor(identity);
    if (!refused_.contains(image) && image != making_)
        wanted_.insert(image, Wanted{node, coffee});
}

void CompilerImages::discard(const QByteArray &image, bool refusedByNode)
{
    QFile::remove(QFile::decodeName(image));
    // Forgotten so that an image made again at this path is dated anew.
    used_.remove(image);
    if (refusedByNode)
        refused_.insert(image);
}

qint64 CompilerImages::makerId() const
{
    return maker_ ? maker_->processId() : 0;
}

QByteArray CompilerImages::driverFile()
{
    const QByteArray file = folder() + "/driver-" + driverHash().left(16) + ".js";
    if (::access(file.constData(), R_OK) == 0)
        return file;
    // QSaveFile puts the file in place at commit, so another process never finds half a script
    // under this name.
    QSaveFile out(QFile::decodeName(file));
    if (!out.open(QIODevice::WriteOnly) || !out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        out.write(WarmCompiler::driverScript()) < 0 || !out.commit())
        return {};
    return file;
}

void CompilerImages::makeWanted()
{
    if (!enabled_ || maker_)
        return;
    while (!wanted_.isEmpty()) {
        const auto next = wanted_.begin();
        const QByteArray image = next.key();
        const Wanted wanted = next.value();
        // Key and value are copied out first, since erasing frees the entry.
        wanted_.erase(next);
        if (refused_.contains(image) || ::access(image.constData(), F_OK) == 0)
            continue;
        if (!QDir().mkpath(QFile::decodeName(folder())))
            return;
        ::chmod(folder().constData(), 0700);
        const QByteArray driver = driverFile();
        if (driver.isEmpty())
            return;
        making_ = image;
        // The process id keeps two processes making the same image from writing into one file.
        temporary_ = image + '.' + QByteArray::number(qint64(::getpid())) + ".tmp";
        maker_ = std::make_unique<QProcess>();
        maker_->setProgram(QFile::decodeName(wanted.node));
        maker_->setArguments({QStringLiteral("--snapshot-blob"), QFile::decodeName(temporary_),
                              QStringLiteral("--build-snapshot"), QFile::decodeName(driver),
                              QFile::decodeName(wanted.coffee)});
        maker_->setWorkingDirectory(QFile::decodeName(folder()));
        maker_->setProcessEnvironment(WarmCompiler::environment());
        maker_->setStandardInputFile(QProcess::nullDevice());
        maker_->setStandardOutputFile(QProcess::nullDevice());
        maker_->setStandardErrorFile(QProcess::nullDevice());
        // Runs in the child before Node starts. A process group of its own lets a kill of the
        // negative id reach what it has started too.
        maker_->setChildProcessModifier([] {
            ::setpgid(0, 0);
            // It is made while nothing else asks for the CPU.
            ::setpriority(PRIO_PROCESS, 0, 19);
            ::umask(077);
        });
        connect(maker_.get(), &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
            finishMaking(status == QProcess::NormalExit && code == 0);
        });
        // QProcess emits no finished for a program that failed to start; a crash does emit it and
        // is handled above.
        connect(maker_.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                finishMaking(false);
        });
        maker_->start();
        // A start that fails at once may run finishMaking inside start(), so maker_ can be null
        // here.
        if (maker_ && maker_->state() != QProcess::NotRunning) {
            const QPointer<QProcess> maker(maker_.get());
            // With the maker as context, the timer goes when it does. The kill shows up as a crash
            // exit, so the image counts as failed.
            QTimer::singleShot(makingLimitMs, maker_.get(), [maker] {
                if (maker && maker->processId() > 0)
                    ::kill(-pid_t(maker->processId()), SIGKILL);
            });
        }
        return;
    }
}

void CompilerImages::finishMaking(bool succeeded)
{
    if (!maker_)
        return;
    maker_->disconnect(this);
    // This runs inside the maker's own signal, so its deletion waits for the event loop; release()
    // already leaves maker_ free for the next.
    maker_.release()->deleteLater();
    const QByteArray image = std::exchange(making_, QByteArray());
    const QByteArray temporary = std::exchange(temporary_, QByteArray());
    // Within one folder rename swaps the file in whole, so imageFor never offers a half-written
    // image.
    succeeded = succeeded && ::rename(temporary.constData(), image.constData()) == 0;
    if (!succeeded) {
        ::unlink(temporary.constData());
        // Made again by the next Torvane, not by this one.
        refused_.insert(image);
    }
    removeUnused();
    emit made(image, succeeded);
    makeWanted();
}

void CompilerImages::stop()
{
    if (!maker_)
        return;
    // Disconnected before the wait, or finished would reach finishMaking, which would refuse the
    // image and start the next one.
    maker_->disconnect(this);
    if (maker_->processId() > 0)
        ::kill(-pid_t(maker_->processId()), SIGKILL);
    maker_->waitForFinished(-1);
    maker_.reset();
    ::unlink(temporary_.constData());
    making_.clear();
    temporary_.clear();
}

void CompilerImages::removeUnused()
{
    const std::time_t now = std::time(nullptr);
    const QString current = QStringLiteral("driver-") + QString::fromLatin1(driverHash().left(16)) +
                            QStringLiteral(".js");
    QDir dir(QFile::decodeName(folder()));
    for (const QFileInfo &entry : dir.entryInfoList(QDir::Files | QDir::Hidden)) {
        const QString name = entry.fileName();
        const std::time_t age = now - entry.lastModified().toSecsSinceEpoch();
        // The current driver stays at any age, because driverFile reuses it without renewing its
        // date. A young .tmp may belong to another process still making its image.
        const bool unused =
            (name.endsWith(QStringLiteral(".image")) && age > unusedForSeconds) ||
            (name.endsWith(QStringLiteral(".tmp")) && age > halfWrittenForSeconds) ||
            (name.startsWith(QStringLiteral("driver-")) && name != current && age > unusedForSeconds);
        if (unused)
            QFile::remove(entry.filePath());
    }
}

#include "moc_CompilerImages.cpp"
