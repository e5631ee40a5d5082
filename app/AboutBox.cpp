#include "app/AboutBox.h"

#include "compile/ProjectCompiler.h"
#include "platform/store/UserDefaults.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

namespace {

// A version is one short line; anything longer is not one.
constexpr qsizetype longestVersion = 200;

// The build names the home page once, for the package, its metainfo and here.
constexpr char homepageUrl[] = TORVANE_HOMEPAGE;

std::optional<QString> runnableFile(const std::optional<QString> &value)
{
    if (!value || value->isEmpty())
        return std::nullopt;
    const QFileInfo info(*value);
    if (!info.exists() || info.isDir())
        return std::nullopt;
    return *value;
}

} // namespace

AboutBox::AboutBox(UserDefaults *defaults, QWidget *parent) : QMessageBox(parent), defaults_(defaults)
{
    setWindowTitle(tr("About Torvane"));
    setIconPixmap(QApplication::windowIcon().pixmap(64, 64));
    setTextFormat(Qt::PlainText);
    setText(tr("Torvane %1").arg(QCoreApplication::applicationVersion()));
    setDetailedText(licenceText());
    setStandardButtons(QMessageBox::Close);
    setDefaultButton(QMessageBox::Close);
    setModal(false);
    node_.label = tr("Node");
    compiler_.label = tr("Compiler");
}

AboutBox::~AboutBox()
{
    // A process still running is killed and waited for as it is destroyed,
    // and says it finished then: by that time the lines it would settle are
    // gone, so nothing of it may reach this box any more.
    for (Tool *tool : {&node_, &compiler_}) {
        if (tool->process)
            tool->process->disconnect(this);
    }
    for (QProcess *abandoned : findChildren<QProcess *>(Qt::FindDirectChildrenOnly))
        abandoned->disconnect(this);
}

QString AboutBox::licenceText()
{
    QFile licence(QStringLiteral(":/licence/LICENSE"));
    if (!licence.open(QIODevice::ReadOnly))
        return {};
    // The file is wrapped for a terminal; the box's narrower text wraps each
    // paragraph again, so the file's own line breaks would leave it ragged.
    QStringList paragraphs = QString::fromUtf8(licence.readAll()).split(QStringLiteral("\n\n"));
    for (QString &paragraph : paragraphs)
        paragraph = paragraph.simplified();
    return paragraphs.join(QStringLiteral("\n\n"));
}

QString AboutBox::homepage()
{
    return QString::fromLatin1(homepageUrl);
}

bool AboutBox::settled() const
{
    return !node_.process && !compiler_.process;
}

void AboutBox::showEvent(QShowEvent *event)
{
    askAll();
    QMessageBox::showEvent(event);
}

void AboutBox::askAll()
{
    // The settings may have changed since the box was last shown.
    const std::optional<QString> node = runnableFile(defaults_->stringForKey(DefaultsKey::node));
    const std::optional<QString> coffee = runnableFile(defaults_->stringForKey(DefaultsKey::coffee));

    if (node)
        ask(node_, *node, {QStringLiteral("-v")}, *node);
    else
        finish(node_, tr("not found. Set the Node executable in Preferences."));

    if (!coffee)
        finish(compiler_, tr("not found. Set the CoffeeScript compiler in Preferences."));
    else if (!node)
        finish(compiler_, tr("%1, whose version only Node can tell.").arg(*coffee));
    else
        ask(compiler_, *node, {*coffee, QStringLiteral("-v")}, *coffee);
    showLines();
}

void AboutBox::ask(Tool &tool, const QString &program, const QStringList &arguments, const QString &path)
{
    // Whatever was still asking belongs to settings that are gone.
    abandon(tool);
    tool.line = tr("asking %1…").arg(path);
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    // Where the compiles run: the compiler prefers a copy of itself below its
    // working folder, so only there does it tell the version that compiles.
    process->setWorkingDirectory(QFile::decodeName(ProjectCompiler::workingFolder()));
    QProcess *running = process.get();
    // Only the process the tool is asking now may settle its line.
    const auto current = [&tool, running] { return tool.process.get() == running; };
    connect(running, &QProcess::finished, this,
            [this, &tool, running, path, current](int code, QProcess::ExitStatus status) {
                if (!current())
                    return;
                const QString first =
                    QString::fromLocal8Bit(running->readAll()).section(QLatin1Char('\n'), 0, 0).trimmed();
                if (status == QProcess::NormalExit && code == 0 && !first.isEmpty() &&
                    first.size() <= longestVersion)
                    finish(tool, tr("%1 (%2)").arg(first, path));
                else if (status == QProcess::NormalExit)
                    finish(tool, tr("%1 did not tell its version (exit status %2).").arg(path).arg(code));
                else
                    finish(tool, tr("%1 ended before it told its version.").arg(path));
            });
    connect(running, &QProcess::errorOccurred, this,
            [this, &tool, running, path, current](QProcess::ProcessError error) {
                if (current() && error == QProcess::FailedToStart)
                    finish(tool, tr("%1 could not be started: %2.").arg(path, running->errorString()));
            });
    QTimer::singleShot(answerTimeoutMs, running, [this, &tool, path, current] {
        if (current())
            finish(tool, tr("%1 did not answer within %2 s.").arg(path).arg(answerTimeoutMs / 1000));
    });
    tool.process = std::move(process);
    running->start(program, arguments);
}

void AboutBox::finish(Tool &tool, const QString &line)
{
    tool.line = line;
    abandon(tool);
    showLines();
}

void AboutBox::abandon(Tool &tool)
{
    if (!tool.process)
        return;
    // One that did not answer is ended, and goes once it has; nothing waits
    // for it. Should the box go first, the process goes with it.
    QProcess *process = tool.process.release();
    process->setParent(this);
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    process->kill();
}

void AboutBox::showLines()
{
    // Rich text for the home page's link, so every line from outside (a
    // tool's path, its answer) is escaped and shows as it is.
    const QString site = homepage().toHtmlEscaped();
    setInformativeText(tr("<p>Keeps CoffeeScript sources compiled while you edit them.</p>"
                          "<p>%1: %2<br>%3: %4</p>"
                          "<p>Copyright © 2026 The Torvane developers<br>"
                          "Released under the MIT licence; Show Details… shows its text.<br>"
                          "<a href=\"%5\">%5</a></p>")
                           .arg(compiler_.label.toHtmlEscaped(), compiler_.line.toHtmlEscaped(),
                                node_.label.toHtmlEscaped(), node_.line.toHtmlEscaped(), site));
}
