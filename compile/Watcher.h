#pragma once

#include "compile/FolderOutcome.h"
#include "compile/SnapshotMap.h"
#include "platform/Services.h"
#include "platform/store/KeyedEncodable.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class KeyedUnarchiver;

// One watched folder: its URL and the modification date of every source a scan
// has seen below it, by relative path. Building a record compiles the folder.
class Watcher : public KeyedEncodable {
public:
    // The class name a record is stored under.
    static const QString archivedClass;

    // Returns the new record once every ".coffee" file under url is compiled.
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

    void compileAll();
    void compileModifiedFiles();
    // One file, one compiler run, reported before it returns.
    void compileCoffee(const QUrl &fileUrl);
    // The most files one compiler run is given when "filesPerCompile" says
    // nothing, and the most compiler runs at once whatever "compileJobs" says.
    static constexpr int defaultFilesPerCompile = 100;
    static constexpr int mostCompileJobs = 64;
    // A scan shares its files out in runs of at least this many (when
    // "filesPerCompile" allows as many): a smaller run costs more in Node's
    // start than it saves in waiting, so a scan of few files starts fewer
    // compilers than "compileJobs" would allow.
    static constexpr int filesWorthARun = 25;
    // The log line and the notification show at most this many characters
    // of text, then an ellipsis.
    static constexpr qsizetype readableLength = 500;
    // source: the file the report is about, the notification's click
    // context; empty for none.
    void notifyResult(const QString &title, const QString &icon, const std::optional<QString> &text,
                      bool isSticky, const QString &source = QString());

    // The folder's POSIX path, without a trailing "/"; bytes that are not
    // UTF-8 stand as NativePath escapes, so the path names the folder on disk.
    // NativePath::readable gives what a person is shown.
    QString path() const;
    QString description() const;
    const QUrl &url() const { return url_; }
    const SnapshotMap &fileStats() const { return fileStats_; }
    // The sources the last scan found.
    int sourceCount() const { return sourceCount_; }
    // What the reports so far come to; observer hears of every report after it.
    const FolderOutcome &outcome() const { return outcome_; }
    void setReportObserver(std::function<void()> observer) { reportObserver_ = std::move(observer); }

private:
    // A source picked by a scan, with the date the walk read for it.
    struct Due;
    class Compiles;

    Watcher(const QUrl &url, const Services &services);
    void compileDue(std::vector<Due> &due, int jobs, int filesPerRun);
    // Every report ends here, for the outcome and its observer.
    void noteReport(bool succeeded, const QString &title, const std::optional<QString> &text);

    QUrl url_;
    SnapshotMap fileStats_;
    Services services_;
    int sourceCount_ = 0;
    FolderOutcome outcome_;
    std::function<void()> reportObserver_;
};
