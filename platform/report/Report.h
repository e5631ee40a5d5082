#pragma once

#include "platform/desktop/Workspace.h"

#include <QString>

#include <optional>

// What a line of the log reports, so the window can make failures stand out.
enum class LogKind { Plain, Failure };

// Where a message names a source file with a line: the span of the message
// that names it, the file and the place. Counted in the message's characters.
struct SourceLocation {
    qsizetype start = 0;
    qsizetype length = 0;
    QString path;
    SourcePosition position;
    // The message gave a column; position.column is 1 when it did not.
    bool columnGiven = true;
};

// One outcome of a compile, the value every reader takes: the log, the
// desktop notification, the beep, the console and the folder list each make
// of it what they show. The texts a person reads are made from it, never read
// back from them.
struct Report {
    enum class Outcome { Succeeded, Failed, NodeMissing, CompilerMissing };

    Outcome outcome = Outcome::Failed;
    // The source the report is about, as NativePath text; empty for none (a
    // missing tool says nothing about a file).
    QString source;
    // What follows the title; none when the compiler's output was no UTF-8.
    std::optional<QString> message;
    // Where the compiler's message points, when it named a file with a line.
    std::optional<SourceLocation> location;
    // Stays on screen until dismissed.
    bool isSticky = false;
    // The console's record of it, before the report: the compiler's whole output.
    std::optional<QString> consoleRecord;
    bool beeps = false;
    // Where it goes: a missing tool in a scan of several files is a line of
    // the log for each file and one notification for the scan.
    bool logs = true;
    bool notifies = true;
    // The folder (a record's path, as NativePath text) whose scan of several
    // files the report is one of, between that scan's beginScan and endScan;
    // empty for a report that stands alone.
    QString inScanOf;

    bool succeeded() const { return outcome == Outcome::Succeeded; }
    bool missingTool() const
    {
        return outcome == Outcome::NodeMissing || outcome == Outcome::CompilerMissing;
    }
    // "Compile Succeeded", "Compile Failed", "Node executable not found",
    // "CoffeeScript compiler not found": also the notification's name.
    QString title() const;
    // The name of its image among the application's resources: one of these two.
    QString icon() const;
    static constexpr char successImage[] = "Smiley.png";
    static constexpr char failureImage[] = "Smiley Sad Blue.png";
};

// What a scan of several files came to, told once its last report is in.
struct ScanSummary {
    // The record's path as NativePath text: the same as its reports' inScanOf.
    QString folder;
    // The folder as a person reads it.
    QString name;
    int succeeded = 0;
    // Compiled and failed; a file no tool could compile is not counted.
    int failed = 0;
    // Neither compiled nor tried: stopped, or no tool to compile it with.
    int left = 0;
    // Stop ended the scan: what it compiled is no account of the folder.
    bool stopped = false;

    int compiled() const { return succeeded + failed; }
    // "Compiled 200 files in storefront: 199 succeeded, 1 failed", or without
    // the outcomes when all succeeded.
    QString text() const;
};

// Where the reports go, and the other lines of the log (a scan's summary, a
// tool found on PATH, a problem the user can act on).
class ReportSink {
public:
    virtual ~ReportSink() = default;
    virtual void report(const Report &report) = 0;
    // text as it stands, its line end included.
    virtual void log(const QString &text, LogKind kind = LogKind::Plain) = 0;
    // A scan of count files of folder (as in ScanSummary::folder) starts
    // reporting: its reports carry inScanOf until endScan. A sink that shows
    // reports one by one needs neither.
    virtual void beginScan(const QString &folder, int count)
    {
        (void)folder;
        (void)count;
    }
    virtual void endScan(const ScanSummary &summary) { (void)summary; }
};
