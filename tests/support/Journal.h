#pragma once

#include "platform/files/NativePath.h"
#include "support/CountedWalks.h"
#include "support/NullServices.h"

#include <QStringList>

// What the controller's tests watch it do, line by line: "scan FOLDER",
// "compile FILE", and whatever else a test's stand-ins write.
struct Journal {
    QStringList lines;
    QStringList matching(const QString &prefix) const
    {
        QStringList found;
        for (const QString &line : lines) {
            if (line.startsWith(prefix))
                found.append(line);
        }
        return found;
    }
    // The lines that start with prefix, without it; the journal is emptied.
    QStringList take(const QString &prefix)
    {
        QStringList found;
        for (const QString &line : std::as_const(lines)) {
            if (line.startsWith(prefix))
                found.append(line.mid(prefix.size()));
        }
        lines.clear();
        return found;
    }
};

// Stands in for the compiler: every compile succeeds at once and is journaled.
class JournalCompiler : public nullparts::Processes {
public:
    explicit JournalCompiler(Journal &journal)
        : nullparts::Processes([&journal](const QList<QByteArray> &arguments,
                                          const QByteArray &workingFolder) {
              // A run may be given several files: each follows "-c". A file named
              // through the link to the working folder is the file in that folder.
              static const QByteArray link = "/proc/self/cwd/";
              for (qsizetype i = arguments.indexOf("-c") + 1; i > 0 && i < arguments.size(); ++i) {
                  const QByteArray &file = arguments[i];
                  journal.lines.append(QStringLiteral("compile ") +
                                       NativePath::toText(file.startsWith(link) && !workingFolder.isEmpty()
                                                              ? workingFolder + '/' + file.mid(link.size())
                                                              : file));
              }
              ProcessResult result;
              result.outcome = ProcessResult::Outcome::Exited;
              result.exitStatus = 0;
              return result;
          })
    {
    }
};

// The real walk, journaling which folders were scanned.
class JournalWalks : public CountedWalks {
public:
    explicit JournalWalks(Journal &journal)
        : CountedWalks([&journal](const QByteArray &root) {
              journal.lines.append(QStringLiteral("scan ") + NativePath::toText(root));
          })
    {
    }
};
