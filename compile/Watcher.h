#pragma once

#include "compile/FolderOptions.h"
#include "compile/FolderOutcome.h"
#include "compile/SnapshotMap.h"
#include "platform/Services.h"
#include "platform/files/FileSystem.h"
#include "platform/report/Report.h"
#include "platform/store/KeyedEncodable.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class CompileBatch;
class KeyedUnarchiver;
struct DueSource;

// A file a compile wrote for a source, as it was right after: one that no
// longer is was changed by someone else since, and is theirs.
struct WrittenOutput {
    QByteArray path;
    FileTime modified;
    qint64 size = 0;
};

// One watched folder: its URL and the modification date of every source a scan
// has seen below it, by relative path. Building a record starts compiling the
// folder. A scan walks the tree at once and compiles what it picked while the
// event loop runs; a folder's scans never overlap.
class Watcher : public KeyedEncodable {
public:
    // The class name a record is stored under.
    static const QString archivedClass;

    // Returns the new record, its scan of every source under url begun.
    static std::unique_ptr<Watcher> initWithURL(const QUrl &url, const Services &services);
    // Reads the folder URL under "url" and builds the record as initWithURL
    // does; nothing when the archived object is no record or holds no usable
    // "url".
    static std::unique_ptr<Watcher> initWithCoder(KeyedUnarchiver &coder, const Services &services);
    // Writes the folder URL under "url", and nothing else.
    void encodeWithCoder(KeyedArchiver &coder) const override;
    QString archivedClassName() const override { return archivedClass; }

    ~Watcher() override;
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;

    // A scan asked for while one runs is made once that one is over: however
    // many changes came meanwhile, one more scan finds them all.
    void compileAll();
    void compileModifiedFiles();
    // One file, one compiler run, reported once it has ended.
    void compileCoffee(const QUrl &fileUrl);
    // Whether a scan's compiles are still running or due; a paused record's
    // due scan waits for setPaused(false) and is not counted.
    bool isCompiling() const;
    // While paused a record walks and compiles nothing: every scan asked for
    // is noted, and the end of pausing makes one scan of the kind noted (a
    // full one when any was). A batch running when the pause begins ends as
    // it would have.
    void setPaused(bool paused);
    bool isPaused() const { return paused_; }
    // A scan was asked for that has not begun.
    bool isScanDue() const { return pending_ != Scan::None; }
    // Sources were left uncompiled for want of Node or the compiler since
    // the last walk: the next scan compiles them, whatever their dates.
    bool awaitsTool() const { return awaitsTool_; }
    // The most files one compiler run is given when "filesPerCompile" says
    // nothing, and the most compiler runs at once whatever "compileJobs" says.
    static constexpr int defaultFilesPerCompile = 100;
    static constexpr int mostCompileJobs = 64;
    // A scan shares its files out in runs of at least this many (when
    // "filesPerCompile" allows as many): the compilers stay loaded, so a run
    // costs little more than its files, but each compiler started costs a
    // Node's start and its memory for as long as Torvane runs, so a scan of
    // few files starts fewer compilers than "compileJobs" would allow.
    static constexpr int filesWorthARun = 4;
    // Where the compilers stay loaded, a scan gives each one about this many
    // runs rather than one: the compilers that are ready sooner, or run
    // faster on a busy machine, then take more of them, and none is left
    // with a share the others wait for.
    static constexpr int runsForEachCompiler = 4;
    // The log line and the notification show at most this many characters
    // of text, then an ellipsis.
    static constexpr qsizetype readableLength = 500;
    // The one way a compile's outcome leaves the record: noted for the
    // folder list, then handed to the report sink (the log, the
    // notification, the console, the beep).
    void notifyResult(const Report &report);

    // The folder's POSIX path, without a trailing "/"; bytes that are not
    // UTF-8 stand as NativePath escapes, so the path names the folder on disk.
    // NativePath::readable gives what a person is shown.
    QString path() const;
    QString description() const;
    // Which compiler compiles the folder, for a person; empty where the
    // services do not say.
    QString compilerDescription() const;
    const QUrl &url() const { return url_; }
    const SnapshotMap &fileStats() const { return fileStats_; }
    // The sources the last scan found; none before the first walk (a record
    // paused since the start has not been walked).
    std::optional<int> sourceCount() const { return sourceCount_; }
    // What the reports so far come to; observer hears of every report after it.
    const FolderOutcome &outcome() const { return outcome_; }
    // How the folder is compiled: its torvane.json as the last scan read it,
    // the defaults where it has none or it could not be used.
    const FolderOptions &options() const { return options_; }
    // Why the folder's torvane.json could not be used, naming its line; none
    // when it could or there is none.
    const std::optional<QString> &optionsProblem() const { return optionsProblem_; }
    // Also told when a scan ends, after its last report.
    void setReportObserver(std::function<void()> observer) { reportObserver_ = std::move(observer); }
    // What the folder leaves alone, as its options say; observer is told
    // when a scan read options that change it, for the watches to follow.
    const SkippedFolders &skippedFolders() const { return skipped_; }
    void setSkipObserver(std::function<void()> observer) { skipObserver_ = std::move(observer); }

private:
    friend class CompileBatch;
    enum class Scan { None, Modified, All };

    Watcher(const QUrl &url, const Services &services);
    void scan(Scan kind);
    // Says the folders the walk could not open: in the log those the last
    // scan read (all of them when everyAgain), in the folder's row all.
    void noteUnreadable(const std::vector<UnreadableFolder> &unreadable, bool everyAgain);
    void compileDue(std::vector<DueSource> due, int jobs, int filesPerRun);
    // Reads torvane.json when it is new or changed since the last scan and
    // says what is wrong with it; true when the change alters the outputs.
    bool readOptions();
    void tellOnce(const QString &text, LogKind kind);
    // Removes what was written for sources that are gone, as the options ask.
    void removeOutputsOfGone(const std::set<std::string> &seen);
    void batchDone();

    QUrl url_;
    SnapshotMap fileStats_;
    Services services_;
    FolderOptions options_;
    std::optional<QString> optionsProblem_;
    // The date and size torvane.json had when it was last read; none when
    // there was none.
    struct OptionsStamp {
        FileTime modified;
        qint64 size = 0;
        bool operator==(const OptionsStamp &) const = default;
    };
    std::optional<OptionsStamp> optionsStamp_;
    bool optionsRead_ = false;
    // What the log was told of the file, each once: the problems since it
    // was last usable, and the values refused and keys unknown ever.
    std::set<QString> toldProblems_;
    std::set<QString> told_;
    // What compiles wrote for each source, by relative path, while the
    // options ask to remove outputs. Held in memory only: after a restart
    // nothing is known to be Torvane's, so nothing is removed.
    std::map<std::string, std::vector<WrittenOutput>> written_;
    // The folders below this one that are left alone.
    SkippedFolders skipped_;
    std::optional<int> sourceCount_;
    FolderOutcome outcome_;
    std::function<void()> reportObserver_;
    std::function<void()> skipObserver_;
    std::unique_ptr<CompileBatch> batch_;
    // A batch that has ended; kept until the next one, since it ends from
    // inside one of its own calls.
    std::unique_ptr<CompileBatch> retired_;
    // The scan asked for while a batch ran.
    Scan pending_ = Scan::None;
    // Sources a stopped run left among others, by relative path.
    std::set<std::string> runAlone_;
    bool paused_ = false;
    bool awaitsTool_ = false;
};
