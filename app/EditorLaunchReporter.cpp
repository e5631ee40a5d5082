#include "app/EditorLaunchReporter.h"

#include "platform/desktop/ConsoleLog.h"
#include "platform/report/Report.h"

#include <QMessageBox>
#include <QPushButton>

EditorLaunchReporter::EditorLaunchReporter(ReportSink *log, ConsoleLog *console, QObject *parent)
    : QObject(parent), log_(log), console_(console)
{
}

void EditorLaunchReporter::report(const QString &text)
{
    console_->log(text);
    log_->log(text + QLatin1Char('\n'), LogKind::Failure);
    if (!window_)
        return;
    // Opening several folders at once with an editor that cannot start says
    // so once, not in a pile of boxes.
    if (message_) {
        message_->setInformativeText(text);
        return;
    }
    auto *box = new QMessageBox(QMessageBox::Warning, tr("Could Not Open the Editor"),
                                tr("Torvane could not start the editor."), QMessageBox::Close, window_);
    box->setInformativeText(text);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *settings = box->addButton(tr("Set the Editor in Preferences…"), QMessageBox::AcceptRole);
    box->setDefaultButton(settings);
    connect(settings, &QPushButton::clicked, this, [this] {
        if (showPreferences_)
            showPreferences_();
    });
    message_ = box;
    // Window-modal and not waited for: compiles and the other windows go on.
    box->open();
}
