// The chooser's dialog over the window it is opened from: where it opens, who
// lets it go, and a window that goes while the chooser is open.

#include "app/OpenPanel.h"
#include "support/DialogDriver.h"
#include "support/RealApp.h"
#include "support/Waiting.h"

#include <QFileDialog>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Enables nothing, as a chooser that filters by name does for a wrong name.
class RefuseAll : public OpenPanelDelegate {
public:
    bool shouldEnableURL(OpenPanel *, const QUrl &url) override
    {
        return url.path().endsWith(QLatin1Char('/'));
    }
};

class OpenPanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder_.isValid());
        // Off the screen's centre, where a dialog that ignores its window would
        // open as well, with room on the screen for one centred on it.
        window_->setGeometry(QRect(QPoint(0, 0), QSize(700, 500)));
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }

    // A chooser that filters, so Qt's own dialog serves.
    std::unique_ptr<OpenPanel> filteredPanel()
    {
        std::unique_ptr<OpenPanel> panel = OpenPanel::openPanel(window_.get());
        panel->setDelegate(&delegate_);
        panel->setDirectory(folder_.path());
        return panel;
    }

    QTemporaryDir folder_;
    RefuseAll delegate_;
    std::unique_ptr<QWidget> window_ = std::make_unique<QWidget>();
};

TEST_F(OpenPanelTest, OpensCentredOnItsWindowAboveItAndIsLetGoAfter)
{
    std::unique_ptr<OpenPanel> panel = filteredPanel();
    QPointer<QFileDialog> shown;
    QWindow *above = nullptr;
    QPoint centre;
    whenFileDialogOpens([&](QFileDialog *dialog) {
        shown = dialog;
        above = dialog->windowHandle()->transientParent();
        centre = dialog->frameGeometry().center();
        dialog->reject();
    });
    // From the event loop, as a command runs it: the dialog goes once control
    // is back there.
    int response = -1;
    realapp::runInMainLoop([&] {
        response = panel->runModal();
        // The panel may go at once: the dialog no longer asks it or its delegate.
        panel.reset();
    });
    EXPECT_EQ(response, OpenPanel::Cancel);
    ASSERT_FALSE(shown.isNull()) << "the dialog did not open";
    EXPECT_EQ(above, window_->windowHandle());
    const QPoint windowCentre = window_->frameGeometry().center();
    EXPECT_LE((centre - windowCentre).manhattanLength(), 4)
        << "at " << centre.x() << "," << centre.y() << ", the window's centre at " << windowCentre.x() << ","
        << windowCentre.y();
    EXPECT_TRUE(waitFor([&] { return shown.isNull(); }))
        << "the dialog is deleted, by the one that let it go";
    EXPECT_TRUE(window_->findChildren<QFileDialog *>().isEmpty());
}

// The window deletes its children, the open dialog among them; the chooser
// then ends as a cancelled one, and nothing deletes the dialog a second time.
TEST_F(OpenPanelTest, WindowThatGoesWhileTheChooserIsOpenEndsItWithNothingChosen)
{
    std::unique_ptr<OpenPanel> panel = filteredPanel();
    bool opened = false;
    whenFileDialogOpens([&](QFileDialog *) {
        opened = true;
        window_.reset();
    });
    EXPECT_EQ(panel->runModal(), OpenPanel::Cancel);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(panel->URLs().isEmpty());
}

} // namespace
