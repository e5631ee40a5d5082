#include "app/LargeFolders.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>

namespace {

// Counts the sources below folder the way a scan finds them, for as long as
// the deadline allows: a home folder of a million files must not hold the
// window while it is counted to the end. complete says whether it was.
struct SourceCount {
    int found = 0;
    bool complete = true;
};

SourceCount countSources(const QString &folder, const QDeadlineTimer &deadline)
{
    SourceCount count;
    // The names a scan takes for sources; a dependency folder below the
    // folder is one the scan leaves alone, so its sources do not count.
    QDirIterator walk(
        folder, {QStringLiteral("*.coffee"), QStringLiteral("*.litcoffee"), QStringLiteral("*.coffee.md")},
        QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot | QDir::CaseSensitive,
        QDirIterator::Subdirectories);
    const QString skipped = QStringLiteral("/node_modules/");
    while (walk.hasNext()) {
        if (deadline.hasExpired()) {
            count.complete = false;
            break;
        }
        const QString path = walk.next();
        if (!path.mid(folder.size()).contains(skipped))
            ++count.found;
    }
    return count;
}

QString shownPath(const QString &folder)
{
    const QString home = QDir::homePath();
    if (folder == home)
        return QStringLiteral("~/");
    if (folder.startsWith(home + QLatin1Char('/')))
        return QStringLiteral("~") + folder.mid(home.size());
    return folder;
}

} // namespace

QStringList LargeFolders::among(const QStringList &folders)
{
    // Each folder in the question says how many sources it holds, exactly
    // where counting them took no longer than a user waits for a question.
    const QLocale numbers(QLocale::English);
    QStringList large;
    for (const QString &folder : folders) {
        const SourceCount count = countSources(folder, QDeadlineTimer(1500));
        if (count.found <= mostSources && count.complete)
            continue;
        large.append(QStringLiteral("%1 with %2%3")
                         .arg(shownPath(folder), count.complete ? QString() : QStringLiteral("more than "),
                              numbers.toString(count.found)));
    }
    return large;
}

bool LargeFolders::confirm(const QStringList &large, QWidget *parent)
{
    if (large.isEmpty())
        return true;
    const QString listed = large.size() == 1
                               ? large.first()
                               : QStringList(large.mid(0, large.size() - 1)).join(QStringLiteral(", ")) +
                                     QStringLiteral(" and ") + large.last();
    QMessageBox question(QMessageBox::Question, QStringLiteral("Torvane"),
                         QStringLiteral("Watch %1 CoffeeScript files?").arg(listed), QMessageBox::Cancel,
                         parent);
    question.setObjectName(QStringLiteral("largeFolderQuestion"));
    question.setInformativeText(
        QStringLiteral("Every one of them is compiled as soon as the folder is added. "
                       "Choose the project's own folder to watch only its sources."));
    QPushButton *watchButton = question.addButton(QStringLiteral("Watch"), QMessageBox::AcceptRole);
    // Enter must not start thousands of compiles by accident.
    question.setDefaultButton(QMessageBox::Cancel);
    question.exec();
    return question.clickedButton() == watchButton;
}
