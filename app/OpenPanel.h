#pragma once

#include <QFileDialog>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <memory>

class OpenPanel;
class QWidget;

// Asked about every entry the chooser shows; an entry answered false is shown
// but cannot be chosen.
class OpenPanelDelegate {
public:
    virtual ~OpenPanelDelegate() = default;
    virtual bool shouldEnableURL(OpenPanel *panel, const QUrl &url) = 0;
};

// A modal chooser of files or folders. Built on Qt's own file dialog rather than
// the desktop's, because only that one lets a filter decide entry by entry.
class OpenPanel {
public:
    enum Response { Cancel = 0, OK = 1 };

    static std::unique_ptr<OpenPanel> openPanel(QWidget *parent = nullptr);
    ~OpenPanel();

    void setCanChooseFiles(bool canChoose) { canChooseFiles_ = canChoose; }
    void setCanChooseDirectories(bool canChoose) { canChooseDirectories_ = canChoose; }
    void setAllowsMultipleSelection(bool allows) { allowsMultipleSelection_ = allows; }
    // Type names the chooser accepts among files: a file extension ("desktop"),
    // or "application" for any desktop entry or executable file.
    void setAllowedFileTypes(const QStringList &types) { allowedFileTypes_ = types; }
    void setDelegate(OpenPanelDelegate *delegate) { delegate_ = delegate; }

    // Shows the chooser and waits; OK when the user confirmed a choice.
    int runModal();
    QList<QUrl> URLs() const { return urls_; }
    QUrl URL() const { return urls_.isEmpty() ? QUrl() : urls_.first(); }

    // Whether a file at url may be chosen under the type and delegate rules.
    bool allowsURL(const QUrl &url);

private:
    explicit OpenPanel(QWidget *parent);

    QPointer<QWidget> parent_;
    QPointer<QFileDialog> dialog_;
    bool canChooseFiles_ = true;
    bool canChooseDirectories_ = false;
    bool allowsMultipleSelection_ = false;
    QStringList allowedFileTypes_;
    OpenPanelDelegate *delegate_ = nullptr;
    QList<QUrl> urls_;
};
