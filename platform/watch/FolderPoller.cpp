#include "platform/watch/FolderPoller.h"

#include "platform/files/DirectoryReader.h"
#include "platform/files/NativePath.h"

#include <algorithm>
#include <climits>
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

bool notOlder(const timespec &time, const timespec &since)
{
    return time.tv_sec > since.tv_sec || (time.tv_sec == since.tv_sec && time.tv_nsec >= since.tv_nsec);
}

quint64 hashName(const char *name)
{
    quint64 hash = 0xCBF29CE484222325ULL;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(name); *c; ++c)
        hash = (hash ^ *c) * 0x100000001B3ULL;
    return hash;
}

} // namespace

namespace {

// The thread rests this many times as long as each walk took: a walk then
// takes at most a twentieth of the thread's time, whatever the trees cost.
constexpr int restPerWalk = 19;

} // namespace

FolderPoller::FolderPoller(Report report, QObject *parent) : QObject(parent), report_(std::move(report))
{
}

FolderPoller::~FolderPoller()
{
    {
        const std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    passDone_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void FolderPoller::setInterval(int milliseconds)
{
    const std::lock_guard lock(mutex_);
    intervalMs_ = milliseconds;
}

void FolderPoller::ensureThread()
{
    if (!thread_.joinable())
        thread_ = std::thread([this] { run(); });
}

FolderPoller::Clock::duration FolderPoller::periodOf(const Region &region) const
{
    return std::max<Clock::duration>(std::chrono::milliseconds(intervalMs_), region.cost * (restPerWalk + 1));
}

void FolderPoller::addRegion(int owner, const QByteArray &fsPath, const QString &reportPath,
                             bool keepWhenGone, bool reportFound, const SkippedFolders &skipped,
                             const QByteArray &relativeRoot)
{
    Region region;
    // The kernel stamps changes with the coarse clock: a change after this
    // moment has a time no older than it.
    ::clock_gettime(CLOCK_REALTIME_COARSE, &region.addedAt);
    struct stat info {};
    region.rootWasThere = ::stat(fsPath.constData(), &info) == 0 && S_ISDIR(info.st_mode);
    region.owner = owner;
    region.fsPath = fsPath;
    region.reportPath = reportPath;
    region.skipped = skipped;
    region.relativeRoot = relativeRoot;
    region.keepWhenGone = keepWhenGone;
    region.reportAll = reportFound;
    region.due = Clock::now();
    const std::lock_guard lock(mutex_);
    region.id = nextId_++;
    regions_.push_back(std::move(region));
    ensureThread();
    wake_.notify_all();
}

void FolderPoller::removeRegions(int owner)
{
    // A walk under way of one of them comes back to find it gone.
    const std::lock_guard lock(mutex_);
    std::erase_if(regions_, [owner](const Region &region) { return region.owner == owner; });
}

void FolderPoller::setSkipped(int owner, const SkippedFolders &skipped)
{
    // Every folder on the way from the listed one counts: a region below a
    // folder now left alone is left alone with it.
    const auto inside = [&](const QByteArray &relativeRoot) {
        for (qsizetype end = 0; end >= 0 && end < relativeRoot.size();) {
            end = relativeRoot.indexOf('/', end + 1);
            const QByteArray folder = end < 0 ? relativeRoot : relativeRoot.left(end);
            if (skipped.skips(std::string_view(folder.constData(), std::size_t(folder.size())), true))
                return true;
        }
        return false;
    };
    const std::lock_guard lock(mutex_);
    std::erase_if(regions_, [&](const Region &region) {
        return region.owner == owner && !region.relativeRoot.isEmpty() && inside(region.relativeRoot);
    });
    for (Region &region : regions_) {
        if (region.owner == owner)
            region.skipped = skipped;
    }
}

int FolderPoller::regionCount() const
{
    const std::lock_guard lock(mutex_);
    return static_cast<int>(regions_.size());
}

qsizetype FolderPoller::folderCount() const
{
    const std::lock_guard lock(mutex_);
    qsizetype count = 0;
    for (const Region &region : regions_)
        count += region.folders;
    return count;
}

qsizetype FolderPoller::folderCount(int owner) const
{
    const std::lock_guard lock(mutex_);
    qsizetype count = 0;
    for (const Region &region : regions_) {
        if (region.owner == owner)
            count += region.folders;
    }
    return count;
}

bool FolderPoller::hasRegion(const QByteArray &fsPath) const
{
    const std::lock_guard lock(mutex_);
    return std::any_of(regions_.cbegin(), regions_.cend(),
                       [&](const Region &region) { return region.fsPath == fsPath; });
}

int FolderPoller::delayMs(int owner) const
{
    const std::lock_guard lock(mutex_);
    // One thread walks every region in turn, resting after each walk: a
    // round takes at least the sum of the walks with their rests.
    Clock::duration round{};
    Clock::duration own{};
    for (const Region &region : regions_) {
        round += region.cost * (restPerWalk + 1);
        if (region.owner == owner)
            own = std::max(own, periodOf(region));
    }
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(own, round));
    return static_cast<int>(std::min<std::int64_t>(delay.count(), INT_MAX));
}

std::uint64_t FolderPoller::askForPass()
{
    const std::lock_guard lock(mutex_);
    if (regions_.empty())
        return passesDone_;
    ensureThread();
    wake_.notify_all();
    return ++passesAsked_;
}

bool FolderPoller::passDone(std::uint64_t pass) const
{
    const std::lock_guard lock(mutex_);
    return passesDone_ >= pass;
}

bool FolderPoller::listed() const
{
    const std::lock_guard lock(mutex_);
    return std::all_of(regions_.cbegin(), regions_.cend(),
                       [](const Region &region) { return region.listed; });
}

void FolderPoller::run()
{
    std::unique_lock lock(mutex_);
    while (!ending_) {
        // A first listing is what a change since the add is told by: it goes
        // before everything else, rest or not.
        const auto unlisted = std::find_if(regions_.begin(), regions_.end(),
                                           [](const Region &region) { return !region.listed; });
        if (unlisted != regions_.end()) {
            walk(lock, static_cast<std::size_t>(unlisted - regions_.begin()));
            continue;
        }
        if (passesAsked_ > passesDone_) {
            const std::uint64_t asked = passesAsked_;
            std::vector<std::uint64_t> ids;
            for (const Region &region : regions_)
                ids.push_back(region.id);
            for (const std::uint64_t id : ids) {
                const auto found = std::find_if(regions_.begin(), regions_.end(),
                                                [id](const Region &region) { return region.id == id; });
                if (found != regions_.end())
                    walk(lock, static_cast<std::size_t>(found - regions_.begin()));
                if (ending_)
                    return;
            }
            passesDone_ = asked;
            passDone_.notify_all();
            continue;
        }
        const auto next = std::min_element(regions_.begin(), regions_.end(),
                                           [](const Region &a, const Region &b) { return a.due < b.due; });
        if (next == regions_.end()) {
            wake_.wait(lock);
            continue;
        }
        const Clock::time_point when = std::max(next->due, restUntil_);
        if (Clock::now() < when) {
            wake_.wait_until(lock, when);
            continue;
        }
        walk(lock, static_cast<std::size_t>(next - regions_.begin()));
    }
}

void FolderPoller::walk(std::unique_lock<std::mutex> &lock, std::size_t index)
{
    Region &taken = regions_[index];
    const std::uint64_t id = taken.id;
    const QByteArray fsPath = taken.fsPath;
    const SkippedFolders skipped = taken.skipped;
    const QByteArray relativeRoot = taken.relativeRoot;
    const Digests before = std::move(taken.digests);
    const bool first = !taken.listed;
    const bool reportAll = taken.reportAll;
    const timespec since = taken.addedAt;
    const bool rootWasThere = first ? taken.rootWasThere : before.value(QByteArray()) != 0;
    taken.digests.clear();
    taken.walking = true;
    lock.unlock();

    const Clock::time_point start = Clock::now();
    Found found;
    found.region = id;
    Digests now = snapshot(fsPath, skipped, relativeRoot, &ending_, first && !reportAll ? &since : nullptr,
                           &found.changed);
    const Clock::time_point end = Clock::now();
    found.rootGone = now.value(QByteArray()) == 0;
    if (found.rootGone) {
        found.changed.clear();
    } else if (first && reportAll) {
        for (auto it = now.cbegin(); it != now.cend(); ++it)
            found.changed.push_back(it.key());
    } else if (!first) {
        for (auto it = now.cbegin(); it != now.cend(); ++it) {
            const auto old = before.constFind(it.key());
            if (old == before.cend() || old.value() != it.value())
                found.changed.push_back(it.key());
        }
    }

    lock.lock();
    ++walks_;
    if (ending_)
        return;
    restUntil_ = end + (end - start) * restPerWalk;
    const auto region =
        std::find_if(regions_.begin(), regions_.end(), [id](const Region &r) { return r.id == id; });
    if (region == regions_.end())
        return;
    region->listed = true;
    region->folders = now.size();
    region->digests = std::move(now);
    region->walking = false;
    region->cost = end - start;
    region->due = end + periodOf(*region);
    // A root that stays gone is told once, when it goes.
    if (found.rootGone && !rootWasThere && (region->keepWhenGone || first))
        return;
    if (!found.rootGone && found.changed.empty())
        return;
    found_.push_back(std::move(found));
    if (!reportPosted_) {
        reportPosted_ = true;
        QMetaObject::invokeMethod(this, &FolderPoller::reportFound, Qt::QueuedConnection);
    }
}

void FolderPoller::reportFound()
{
    std::vector<Found> found;
    {
        const std::lock_guard lock(mutex_);
        found.swap(found_);
        reportPosted_ = false;
    }
    for (const Found &walk : found) {
        QString reportPath;
        {
            const std::lock_guard lock(mutex_);
            const auto region = std::find_if(regions_.begin(), regions_.end(),
                                             [&](const Region &r) { return r.id == walk.region; });
            if (region == regions_.end())
                continue;
            reportPath = region->reportPath;
            if (walk.rootGone && !region->keepWhenGone)
                regions_.erase(region);
        }
        if (walk.rootGone) {
            report_(reportPath);
            continue;
        }
        for (const QByteArray &relative : walk.changed)
            report_(reportPathOf(reportPath, relative));
    }
}

FolderPoller::Digests FolderPoller::snapshot(const QByteArray &fsPath, const SkippedFolders &skipped,
                                             const QByteArray &relativeRoot, const std::atomic<bool> *cancel,
                                             const timespec *since, std::vector<QByteArray> *changed)
{
    Digests digests;
    DirectoryReader reader;
    const bool nameAlone = skipped.judgesByNameAlone();
    // The entry's path below the listed folder, built only for a rule that
    // needs more than the name.
    std::string below;
    const auto leftAlone = [&](const QByteArray &relative, const char *name, bool isFolder) {
        if (nameAlone)
            return skipped.skips(name, isFolder);
        below.assign(relativeRoot.constData(), std::size_t(relativeRoot.size()));
        if (!below.empty() && !relative.isEmpty())
            below += '/';
        below.append(relative.constData(), std::size_t(relative.size()));
        if (!below.empty())
            below += '/';
        below += name;
        return skipped.skips(below, isFolder);
    };
    std::vector<QByteArray> pending{QByteArray()};
    while (!pending.empty()) {
        if (cancel && *cancel)
            break;
        const QByteArray relative = std::move(pending.back());
        pending.pop_back();
        const QByteArray full = relative.isEmpty() ? fsPath : fsPath + '/' + relative;
        quint64 sum = 0;
        quint64 count = 0;
        bool changedSince = false;
        std::vector<QByteArray> folders;
        bool opened = false;
        // A folder that changes while it is read may be listed without what
        // its own time tells of: that change would be reported now by the
        // time and again by the next pass, whose digest differs from this
        // one. So a first listing reads a folder again until its time holds
        // still over a whole reading, a few times at most: one that changes
        // on and on is reported again for the later changes, rightly.
        for (int reading = 0; reading < 4; ++reading) {
            // The root may be given through a link (a listed folder that is a
            // symlink); anything below is opened without following links.
            opened = reader.open(full.constData(), relative.isEmpty() ? 0 : O_NOFOLLOW);
            if (!opened)
                break;
            struct stat before {};
            const bool timed = since && ::fstat(reader.fd(), &before) == 0;
            sum = 0;
            count = 0;
            changedSince = false;
            folders.clear();
            DirectoryReader::Entry entry;
            while (reader.next(entry)) {
                struct stat info {};
                if (::fstatat(reader.fd(), entry.name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                const bool isFolder = S_ISDIR(info.st_mode);
                const bool skip = leftAlone(relative, entry.name, isFolder);
                // A file left alone is not there as far as anyone is told.
                if (skip && !isFolder)
                    continue;
                quint64 hash = hashName(entry.name);
                hash = mix(hash ^ static_cast<quint64>(info.st_ino));
                hash = mix(hash ^ static_cast<quint64>(info.st_mode));
                // A sub-folder's own size and time change with its contents;
                // that is a change of the sub-folder, which has its own
                // digest, and not of this one (inotify names only the
                // sub-folder as well).
                if (!S_ISDIR(info.st_mode)) {
                    changedSince = changedSince || (since && notOlder(info.st_ctim, *since));
                    hash = mix(hash ^ static_cast<quint64>(info.st_size));
                    hash = mix(hash ^ static_cast<quint64>(info.st_mtim.tv_sec));
                    hash = mix(hash ^ static_cast<quint64>(info.st_mtim.tv_nsec));
                }
                // A sum does not depend on the order the directory happens to give.
                sum += hash;
                ++count;
                // A skipped folder's coming and going is a change of this
                // one; what happens inside it is nobody's.
                if (isFolder && !skip)
                    folders.push_back(relative.isEmpty() ? QByteArray(entry.name)
                                                         : relative + '/' + entry.name);
            }
            if (!since)
                break;
            // The folder's own time, taken after its listing, covers entries
            // that came, went or were renamed, whether the listing saw them or not.
            struct stat own {};
            const bool ownTimed = ::fstat(reader.fd(), &own) == 0;
            changedSince = changedSince || (ownTimed && notOlder(own.st_ctim, *since));
            if (!timed || !ownTimed ||
                (own.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                 own.st_ctim.tv_nsec == before.st_ctim.tv_nsec))
                break;
        }
        if (!opened) {
            if (relative.isEmpty())
                digests.insert(relative, 0);
            continue;
        }
        if (changedSince)
            changed->push_back(relative);
        for (QByteArray &folder : folders)
            pending.push_back(std::move(folder));
        reader.close();
        // Never 0, which stands for a missing root.
        digests.insert(relative, mix(sum ^ mix(count)) | 1);
    }
    return digests;
}

QString FolderPoller::reportPathOf(const QString &reportPath, const QByteArray &relative)
{
    if (relative.isEmpty())
        return reportPath;
    return reportPath + QLatin1Char('/') + NativePath::toText(relative);
}
