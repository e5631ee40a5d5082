#pragma once

#include "platform/process/FolderCompilers.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <optional>

class ReportSink;
class UserDefaults;

// A folder's own CoffeeScript compiler, the package it ships in, and the
// folders whose own compiler the user has let run ("trustedProjectCompilers").
// A folder's own is node_modules/coffeescript or node_modules/coffee-script at
// its root, as the project pinned it; the default is the one Preferences name.
// A "no" holds for this session: the question comes again at the next start,
// the one way to change one's mind short of editing the settings.
class ProjectCompiler : public FolderCompilers {
public:
    // A compiler script and the package it belongs to.
    struct Package {
        QByteArray script;
        QString name;    // "coffeescript" or "coffee-script"
        QString version; // as its package.json says, "1.12.7"
    };

    ProjectCompiler(UserDefaults &defaults, ReportSink &log);

    // The compiler folder holds at its root, by the bytes of its path.
    static std::optional<Package> inFolder(const QByteArray &folder);
    // The package of a compiler script, links followed: none when script is
    // not bin/coffee of a package named coffeescript or coffee-script, so
    // that a path set to some other file can be told from the compiler.
    static std::optional<Package> ofScript(const QByteArray &script);
    // "CoffeeScript 1.12.7".
    static QString shown(const Package &package);
    // The working folder of every compile but those that must enter the
    // source's own: the compiler prefers a copy of itself below its working
    // folder, so the folder Torvane was started from must not choose it. An
    // empty private folder in the runtime folder, made once; "/" where there
    // is none.
    static QByteArray workingFolder();

    bool isTrusted(const QString &folder) const;

    std::optional<QByteArray> ownCompiler(const QString &folder) override;
    QString describe(const QString &folder) const override;
    void setQuestion(Question *question) override { question_ = question; }
    void answer(const QString &folder, bool mayRun) override;

private:
    UserDefaults &defaults_;
    ReportSink &log_;
    Question *question_ = nullptr;
    // Folders asked about in this session, answered or not yet.
    QSet<QString> asked_;
    QSet<QString> declined_;
    // Folders whose own compiler the log has named.
    QSet<QString> announced_;
};
