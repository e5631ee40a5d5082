#include "platform/watch/FolderPoller.h"

#include "platform/files/DirectoryReader.h"

#include <QFile>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

quint64 mix(quint64 value)
{
    // splitmix64's finaliser: spreads every input bit over the whole word so
    // that summing entry hashes stays a good digest.
    value += 0x9E3779B97F4A7C15ULL;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
    return value ^ (value >> 31);
}

quint64 hashName(const char *name)
{
    quint64 hash = 0xCBF29CE484222325ULL;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(name); *c; ++c)
        hash = (hash ^ *c) * 0x100000001B3ULL;
    return hash;
}

} // namespace

FolderPoller::FolderPoller(Report report, QObject *parent) : QObject(parent), report_(std::move(report))
{
    timer_.setInterval(defaultIntervalMs);
    connect(&timer_, &QTimer::timeout, this, &FolderPoller::pollNow);
}

FolderPoller::~FolderPoller() = default;

void FolderPoller::setInterval(int milliseconds)
{
    timer_.setInterval(milliseconds);
}

void FolderPoller::addRegion(int owner, const QByteArray &fsPath, const QString &reportPath,
                             bool keepWhenGone, bool reportFound)
{
    Region region;
    region.owner = owner;
    region.fsPath = fsPath;
    region.reportPath = reportPath;
    region.keepWhenGone = keepWhenGone;
    region.digests = snapshot(fsPath);
    if (reportFound) {
        for (auto it = region.digests.cbegin(); it != region.digests.cend(); ++it) {
            if (it.value() != 0)
                report_(reportPathOf(region, it.key()));
        }
    }
    regions_.push_back(std::move(region));
    updateTimer();
}

void FolderPoller::removeRegions(int owner)
{
    std::erase_if(regions_, [owner](const Region &region) { return region.owner == owner; });
    updateTimer();
}

qsizetype FolderPoller::folderCount() const
{
    qsizetype count = 0;
    for (const Region &region : regions_)
        count += region.digests.size();
    return count;
}

qsizetype FolderPoller::folderCount(int owner) const
{
    qsizetype count = 0;
    for (const Region &region : regions_) {
        if (region.owner == owner)
            count += region.digests.size();
    }
    return count;
}

bool FolderPoller::hasRegion(const QByteArray &fsPath) const
{
    return std::any_of(regions_.cbegin(), regions_.cend(),
                       [&](const Region &region) { return region.fsPath == fsPath; });
}

void FolderPoller::pollNow()
{
    // A report may reach code that adds or drops regions; walk by index and
    // re-check the bounds after every report.
    for (std::size_t i = 0; i < regions_.size();) {
        QHash<QByteArray, quint64> now = snapshot(regions_[i].fsPath);
        const QHash<QByteArray, quint64> before = std::exchange(regions_[i].digests, now);
        const Region region = regions_[i];
        const bool rootGone = now.value(QByteArray()) == 0;
        if (rootGone && !region.keepWhenGone) {
            regions_.erase(regions_.begin() + static_cast<std::ptrdiff_t>(i));
            report_(region.reportPath);
            continue;
        }
        for (auto it = now.cbegin(); it != now.cend(); ++it) {
            const auto old = before.constFind(it.key());
            if (old == before.cend() || old.value() != it.value())
                report_(reportPathOf(region, it.key()));
        }
        ++i;
    }
    updateTimer();
}

QHash<QByteArray, quint64> FolderPoller::snapshot(const QByteArray &fsPath)
{
    QHash<QByteArray, quint64> digests;
    DirectoryReader reader;
    std::vector<QByteArray> pending{QByteArray()};
    while (!pending.empty()) {
        const QByteArray relative = std::move(pending.back());
        pending.pop_back();
        const QByteArray full = relative.isEmpty() ? fsPath : fsPath + '/' + relative;
        // The root may be given through a link (a listed folder that is a
        // symlink); anything below is opened without following links.
        if (!reader.open(full.constData(), relative.isEmpty() ? 0 : O_NOFOLLOW)) {
            if (relative.isEmpty())
                digests.insert(relative, 0);
            continue;
        }
        quint64 sum = 0;
        quint64 count = 0;
        DirectoryReader::Entry entry;
        while (reader.next(entry)) {
            struct stat info {};
            if (::fstatat(reader.fd(), entry.name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            quint64 hash = hashName(entry.name);
            hash = mix(hash ^ static_cast<quint64>(info.st_ino));
            hash = mix(hash ^ static_cast<quint64>(info.st_mode));
            // A sub-folder's own size and time change with its contents; that
            // is a change of the sub-folder, which has its own digest, and
            // not of this one (inotify names only the sub-folder as well).
            if (!S_ISDIR(info.st_mode)) {
                hash = mix(hash ^ static_cast<quint64>(info.st_size));
                hash = mix(hash ^ static_cast<quint64>(info.st_mtim.tv_sec));
                hash = mix(hash ^ static_cast<quint64>(info.st_mtim.tv_nsec));
            }
            // A sum does not depend on the order the directory happens to give.
            sum += hash;
            ++count;
            if (S_ISDIR(info.st_mode))
                pending.push_back(relative.isEmpty() ? QByteArray(entry.name) : relative + '/' + entry.name);
        }
        reader.close();
        // Never 0, which stands for a missing root.
        digests.insert(relative, mix(sum ^ mix(count)) | 1);
    }
    return digests;
}

QString FolderPoller::reportPathOf(const Region &region, const QByteArray &relative) const
{
    if (relative.isEmpty())
        return region.reportPath;
    return region.reportPath + QLatin1Char('/') + QFile::decodeName(relative);
}

void FolderPoller::updateTimer()
{
    if (regions_.empty())
        timer_.stop();
    else if (!timer_.isActive())
        timer_.start();
}
