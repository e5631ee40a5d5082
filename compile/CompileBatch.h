#pragma once

#include "compile/CompileOutcome.h"
#include "compile/FolderOptions.h"
#include "platform/files/FileSystem.h"

#include <QElapsedTimer>
#include <QObject>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

class Watcher;
struct Services;

// A source a scan picked, with the date the walk read for it.
struct DueSource {
    QByteArray file; // the absolute path, as it is on disk
    std::optional<std::string> relativePath;
    FileTime modified;
    // A stopped run held it among others: it gets a compiler of its own, so
    // that a file that hangs again is the one reported.
    bool alone = false;
};

// The compiles of one scan, driven by the runner's signals: the due files in
// the walk's order, given out in runs of several files to several compilers
// at once, and reported one by one in that order, each once those before it
// are. Runs of every folder's batches together stay within "compileJobs".
// Destroying a batch stops its compilers and drops the reports still to come.
class CompileBatch : public QObject {
    Q_OBJECT
public:
    // jobs, filesPerRun: 0 takes them from the settings.
    CompileBatch(Watcher &watcher, std::vector<DueSource> due, int jobs, int filesPerRun);
    ~CompileBatch() override;
    CompileBatch(const CompileBatch &) = delete;
    CompileBatch &operator=(const CompileBatch &) = delete;

    // Begins from the event loop; done() follows once every file is reported
    // or left for the next scan, also when no compiler had to run.
    void start();

signals:
    void done();

private:
    struct File {
        DueSource due;
        // The folder the options send the output to, ending in "/"; none
        // when it goes beside the source.
        std::optional<QByteArray> outputFolder;
        std::optional<Report> outcome;
        // Not compiled: the scan was stopped before it was, and the next scan
        // finds it due again.
        bool left = false;
    };
    struct Run {
        int ticket = 0;
        std::vector<std::size_t> files;
        QString node;
        // The compiler script the run was given, and whether it was the
        // folder's own rather than the one Preferences name.
        QByteArray coffee;
        bool ownCompiler = false;
        // The source's folder as a person reads it, when the run named the
        // source through the link to its working folder.
        std::optional<QString> linkedFolder;
        std::vector<std::optional<FileTime>> outputsBefore;
        FileTime started;
    };

    // Where the compiler writes the file's ".js".
    QByteArray outputOf(const File &file) const;
    // The compiler's options of a run, the files and "-c" excepted.
    QList<QByteArray> compileOptions(const File &first) const;
    void scheduleRuns();
    void startRuns();
    void startRun(std::vector<std::size_t> files);
    void onFinished(int ticket, const ProcessResult &result);
    void judge(const Run &run, const ProcessResult &result);
    // The folder's own compiler when it may run, else the one Preferences
    // name; none when that one is not there.
    std::optional<QByteArray> compilerScript(bool &own) const;
    void judgeStopped(const Run &run, const ProcessResult &result);
    void reportReady();
    // Keeps what the compile wrote for the file, as it is now, for the
    // record's removal of outputs whose source is gone.
    void noteWritten(const File &file);
    void leaveQueued();
    void finishIfDone();
    void tellMissingTools();
    QString folderName() const;
    void showProgress();
    void summarize(qint64 elapsedMs);
    // The report sink hears that the scan of several files is over, also
    // when the batch goes before its end: it keeps nothing of it after.
    void endScan();

    Watcher &watcher_;
    const Services &services_;
    // As the scan read them: a torvane.json saved meanwhile applies from the
    // next scan on, which its save starts.
    const FolderOptions options_;
    const QByteArray root_;
    std::vector<File> files_;
    std::deque<std::vector<std::size_t>> queue_;
    std::map<int, Run> running_;
    int jobs_ = 1;
    std::size_t next_ = 0;
    bool started_ = false;
    bool startScheduled_ = false;
    bool stopped_ = false;
    bool done_ = false;
    // The report sink was told that this scan of several files reports.
    bool scanBegun_ = false;
    int succeeded_ = 0;
    int failed_ = 0;
    int nodeMissing_ = 0;
    int compilerMissing_ = 0;
    QElapsedTimer clock_;
};
