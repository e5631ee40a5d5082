// The scan and the snapshot on a 100,000-entry project tree with 21% folders
// and 1% sources:
//   scan_100k            compileModifiedFiles with nothing due, against a walk
//                        that reads every entry's modification time
//   scan_100k_types      the same scan against a walk that opens folders by
//                        their directory type and dates only the sources
//   scan_100k_find       the same scan against find printing every entry's time
//   snapshot_bytes_100k  heap bytes of a record's snapshot of that tree
//   snapshot_bytes       heap bytes per entry of that snapshot, against a
//                        std::unordered_map<std::string, timespec> of the same entries
#include "BenchApp.h"
#include "BenchApplication.h"
#include "Harness.h"
#include "TreeGenerator.h"
#include "compile/SnapshotMap.h"
#include "compile/Watcher.h"
#include "platform/files/PosixFileSystem.h"

#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int entryCount = 100000;
constexpr double folderShare = 0.21;
constexpr int sourceCount = entryCount / 100;
// More pairs than elsewhere: a scan is short, and other work on the machine
// moves single runs by a third.
constexpr int pairs = 11;

struct LinuxDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// The least a walk can do and still know the dates it needs: list each
// directory with getdents64, open the sub-directories, and stat either every
// entry (DateEvery::Entry: the walk that reads every entry's attributes) or
// only the names ending in ".coffee" and entries of no type, opening the
// directories the listing says are directories (DateEvery::Source). No paths
// are built and nothing is kept. The choice is a template parameter so that
// neither walk pays a branch for the other.
enum class DateEvery { Entry, Source };

template <DateEvery dated> class ReferenceWalk {
public:
    long long run(const std::string &root)
    {
        entries_ = 0;
        const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        directory(fd, 0);
        ::close(fd);
        return entries_;
    }
    // Keeps the dates from being optimised away.
    long long dateSum() const { return dateSum_; }

private:
    void directory(int fd, std::size_t depth)
    {
        if (buffers_.size() <= depth)
            buffers_.push_back(std::make_unique<char[]>(bufferSize));
        char *buffer = buffers_[depth].get();
        for (;;) {
            const long count = ::syscall(SYS_getdents64, fd, buffer, bufferSize);
            if (count <= 0)
                return;
            for (long position = 0; position < count;) {
                const auto *entry = reinterpret_cast<const LinuxDirent64 *>(buffer + position);
                position += entry->d_reclen;
                const char *name = entry->d_name;
                if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                    continue;
                bool isDirectory = entry->d_type == DT_DIR;
                bool dateIt = true;
                if constexpr (dated == DateEvery::Source) {
                    ++entries_;
                    const std::size_t length = std::strlen(name);
                    dateIt = (length >= 7 && std::memcmp(name + length - 7, ".coffee", 7) == 0) ||
                             entry->d_type == DT_UNKNOWN;
                }
                if (dateIt) {
                    struct stat status;
                    if (::fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                        continue;
                    if constexpr (dated == DateEvery::Entry)
                        ++entries_;
                    dateSum_ += status.st_mtim.tv_sec + status.st_mtim.tv_nsec;
                    isDirectory = S_ISDIR(status.st_mode);
                }
                if (isDirectory) {
                    const int child = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                    if (child >= 0) {
                        directory(child, depth + 1);
                        ::close(child);
                    }
                }
            }
        }
    }

    static constexpr std::size_t bufferSize = 32 * 1024;
    std::vector<std::unique_ptr<char[]>> buffers_;
    long long entries_ = 0;
    long long dateSum_ = 0;
};

// Bytes the heap has handed out, both from its arenas and as blocks of their
// own (large tables come straight from mmap and show only there).
double heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks) + double(info.hblkhd);
}

double timeMs(const std::function<void()> &work)
{
    const double start = bench::nowMs();
    work();
    return bench::nowMs() - start;
}

} // namespace

int main(int argc, char **argv)
{
    bench::BenchApplication application(argc, argv);

    QTemporaryDir scratch;
    const std::string root = QFile::encodeName(scratch.filePath(QStringLiteral("project"))).toStdString();
    ::mkdir(root.c_str(), 0755);
    TreeShape shape;
    shape.entries = entryCount;
    shape.folderShare = folderShare;
    shape.coffeeFiles = sourceCount;
    shape.seed = 100000;
    std::string error;
    const TreeStats stats = TreeGenerator(shape).generate(root, &error);
    if (stats.entries == 0) {
        bench::note("could not build the tree: " + error);
        return 1;
    }
    bench::note("scan tree: " + TreeGenerator::describe(stats));

    BenchApp app;
    // Nothing is due in the scans measured; the first one, which builds the
    // record, then costs only the walk.
    app.forgetCompiler();
    const QUrl folder = QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(root)));

    ReferenceWalk<DateEvery::Entry> floor;
    floor.run(root); // the tree into the kernel's caches, for everyone alike

    // The snapshot first, while the heap holds little else. A record's own
    // construction leaves more on the heap than its snapshot (the log keeps
    // the reports of its compiles), so the snapshot is measured as a copy,
    // filled with the record's entries in the record's order.
    {
        const std::unique_ptr<Watcher> record = Watcher::initWithURL(folder, app.services());
        bench::settle(*record);
        const auto copySnapshot = [&](SnapshotMap &copy) {
            record->fileStats().forEach([&](std::string_view path, const FileTime &modified) {
                copy.insertOrAssign(path, modified);
            });
        };
        bench::note("snapshot entries: " + std::to_string(record->fileStats().size()) +
                    ", the tree's sources " + std::to_string(stats.coffeeFiles));
        bench::note("snapshot_bytes_100k: heap bytes of the snapshot, median of 5");
        std::vector<double> bytes;
        for (int i = 0; i < 5; ++i) {
            const double before = heapInUse();
            SnapshotMap copy;
            copySnapshot(copy);
            bytes.push_back(heapInUse() - before);
        }
        bench::printValue("snapshot_bytes_100k", bench::median(bytes) / 1000.0, "KB");

        bench::note("snapshot_bytes: bytes per entry, ours then the map");
        const bench::PairedFigure figure = bench::measurePairs(
            5,
            [&] {
                const double before = heapInUse();
                SnapshotMap copy;
                copySnapshot(copy);
                return (heapInUse() - before) / double(copy.size());
            },
            [&] {
                const double before = heapInUse();
                std::unordered_map<std::string, timespec> map;
                record->fileStats().forEach([&](std::string_view path, const FileTime &modified) {
                    map.emplace(std::string(path), timespec{modified.seconds, modified.nanoseconds});
                });
                return (heapInUse() - before) / double(map.size());
            });
        bench::printRatio("snapshot_bytes", figure);
    }

    std::unique_ptr<Watcher> record = Watcher::initWithURL(folder, app.services());
    bench::settle(*record);
    const std::size_t kept = record->fileStats().size();
    if (kept != std::size_t(stats.coffeeFiles))
        bench::note("the record holds " + std::to_string(kept) + " entries, the tree has " +
                    std::to_string(stats.coffeeFiles) + " sources");
    const int notificationsBefore = app.notifier().count();
    auto scan = [&] {
        return timeMs([&] {
            record->compileModifiedFiles();
            bench::settle(*record);
        });
    };

    bench::note("scan_100k: milliseconds per scan, ours then the getdents64/fstatat walk of every entry");
    const bench::PairedFigure walkFigure =
        bench::measurePairs(pairs, scan, [&] { return timeMs([&] { floor.run(root); }); });
    bench::printRatio("scan_100k", walkFigure);

    ReferenceWalk<DateEvery::Source> types;
    bench::note(
        "scan_100k_types: milliseconds per scan, ours then the walk by directory types dating the sources");
    const bench::PairedFigure typesFigure =
        bench::measurePairs(pairs, scan, [&] { return timeMs([&] { types.run(root); }); });
    bench::printRatio("scan_100k_types", typesFigure);
    if (app.notifier().count() != notificationsBefore)
        bench::note("a scan with nothing due reported something");

    // Not a figure: the walk alone, with a visitor that does nothing, shows how
    // the excess over the reference divides between the walk and the snapshot.
    {
        PosixFileSystem files;
        const QByteArray rootBytes = QByteArray::fromStdString(root);
        long long visited = 0;
        std::size_t met = 0;
        bench::note("the walk alone (PosixFileSystem::enumerate, empty visitor) against the walk by types:");
        const bench::PairedFigure walkAlone = bench::measurePairs(
            5,
            [&] {
                return timeMs([&] {
                    met = files
                              .enumerate(rootBytes, ".coffee", SkippedFolders(),
                                         [&](std::string_view, const FileTime &) { ++visited; })
                              .met;
                });
            },
            [&] { return timeMs([&] { types.run(root); }); });
        char line[200];
        std::snprintf(line, sizeof line,
                      "the walk alone: ratio %.3f (ours %.3f ms, reference %.3f ms), %zu entries met",
                      walkAlone.ratio, walkAlone.ours, walkAlone.reference, met);
        bench::note(line);
        if (met != std::size_t(stats.entries))
            bench::note("the walk met " + std::to_string(met) + " entries, the tree has " +
                        std::to_string(stats.entries));
    }

    const std::string find = bench::findProgram("find");
    if (find.empty()) {
        bench::note("find is not installed; scan_100k_find left out");
    } else {
        bench::note("scan_100k_find: milliseconds, ours then find -printf '%T@ %P\\n' > /dev/null");
        const bench::PairedFigure findFigure = bench::measurePairs(pairs, scan, [&] {
            return bench::runToEnd({find, root, "-printf", "%T@ %P\n"});
        });
        bench::printRatio("scan_100k_find", findFigure);
    }
    bench::note("date sums " + std::to_string(floor.dateSum()) + " " + std::to_string(types.dateSum()));
    return 0;
}
