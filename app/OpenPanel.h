#pragma once

#include <QList>
#include <QPointer>
#include <QString>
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
    // The sentence the chooser shows when the user names an entry that
    // shouldEnableURL refused; empty for the panel's own wording.
    virtual QString refusalReason(OpenPanel *, const QUrl &) { return QString(); }
};

// A modal chooser of files or folders, centred on the parent's window and
// kept above it. A chooser with a filter is Qt's own file dialog, because only
// that one lets a filter decide entry by entry; it shows the desktop's places
// in its sidebar. One without may be the desktop's own.
class OpenPanel {
public:
    enum Response { Cancel = 0, OK = 1 };

    static std::unique_ptr<OpenPanel> openPanel(QWidget *parent = nullptr);

    void setCanChooseFiles(bool canChoose) { canChooseFiles_ = canChoose; }
    void setCanChooseDirectories(bool canChoose) { canChooseDirectories_ = canChoose; }
    // Several files can be picked in the list; a folder chooser's list picks
    // one folder (Qt's and the desktop's alike), and several are named in its
    // name field, each in quotes.
    void setAllowsMultipleSelection(bool allows) { allowsMultipleSelection_ = allows; }
    // Type names the chooser accepts among files: a file extension ("desktop"),
    // or "application" for any desktop entry or executable file.
    void setAllowedFileTypes(const QStringList &types) { allowedFileTypes_ = types; }
    void setDelegate(OpenPanelDelegate *delegate) { delegate_ = delegate; }
    // The folder the chooser lists first; empty for the dialog's own choice.
    void setDirectory(const QString &folder) { directory_ = folder; }
    // A name in that folder that starts out chosen, in the name field, so
    // confirming keeps it.
    void setSelectedName(const QString &name) { selectedName_ = name; }
    void setTitle(const QString &title) { title_ = title; }
    // Lets the desktop's own chooser (through Qt's platform theme, or the
    // desktop portal) serve when nothing is filtered. Where the desktop has
    // none, Qt's dialog serves as for every other chooser. The desktop's
    // folder choosers pick one folder at a time.
    void setUsesDesktopChooser(bool uses) { usesDesktopChooser_ = uses; }

    // The places the desktop offers: home, the user folders, the bookmarks
    // the desktop's file manager keeps, mounted volumes and the root, each
    // once and only where it is there.
    static QList<QUrl> desktopPlaces();

    // Shows the chooser and waits; OK when the user confirmed a choice.
    int runModal();
    QList<QUrl> URLs() const { return urls_; }
    QUrl URL() const { return urls_.isEmpty() ? QUrl() : urls_.first(); }

    // Whether a file at url may be chosen under the type and delegate rules.
    bool allowsURL(const QUrl &url);
    // Why allowsURL refuses url, as a sentence for the user; empty when it does not.
    QString refusalReason(const QUrl &url);

private:
    explicit OpenPanel(QWidget *parent);
    bool typeAllows(const QUrl &url) const;

    QPointer<QWidget> parent_;
    bool canChooseFiles_ = true;
    bool canChooseDirectories_ = false;
    bool allowsMultipleSelection_ = false;
    QStringList allowedFileTypes_;
    OpenPanelDelegate *delegate_ = nullptr;
    QString directory_;
    QString selectedName_;
    QString title_;
    bool usesDesktopChooser_ = false;
    QList<QUrl> urls_;
};
