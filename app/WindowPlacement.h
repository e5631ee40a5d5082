#pragma once

#include <QObject>
#include <QString>

class QWidget;
class UserDefaults;

// Where a window stood and how large it was, kept in the settings under a key
// of its own, so that it opens there at the next start. It is remembered each
// time the window is put away (closed, hidden by Quit) and when the placement
// goes with the window still up.
class WindowPlacement : public QObject {
    Q_OBJECT
public:
    WindowPlacement(QWidget *window, UserDefaults *defaults, QString key, QObject *parent = nullptr);
    ~WindowPlacement() override;

    // Puts the window where it was last, inside the screens there are now;
    // nothing stored, or nothing that reads, leaves it as it is.
    void restore();
    void remember();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *window_;
    UserDefaults *defaults_;
    QString key_;
};
