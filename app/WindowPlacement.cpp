#include "app/WindowPlacement.h"

#include "platform/store/UserDefaults.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

WindowPlacement::WindowPlacement(QWidget *window, UserDefaults *defaults, QString key, QObject *parent)
    : QObject(parent), window_(window), defaults_(defaults), key_(std::move(key))
{
    window_->installEventFilter(this);
}

WindowPlacement::~WindowPlacement()
{
    window_->removeEventFilter(this);
    if (window_->isVisible())
        remember();
}

void WindowPlacement::restore()
{
    const std::optional<QByteArray> stored = defaults_->dataForKey(key_);
    if (!stored || stored->isEmpty())
        return;
    const QRect before = window_->geometry();
    if (!window_->restoreGeometry(*stored))
        return;
    // Qt moves a window that would open off the screens back onto one; one
    // whose title bar still ended up out of reach (a screen unplugged, a
    // smaller one in its place) opens where it would have without a store.
    const QList<QScreen *> screens = QGuiApplication::screens();
    const QRect titleBar(window_->geometry().topLeft(), QSize(window_->width(), 1));
    const bool reachable = screens.isEmpty() || std::any_of(screens.begin(), screens.end(), [&](QScreen *s) {
                               return s->availableGeometry().intersects(titleBar);
                           });
    if (!reachable)
        window_->setGeometry(before);
}

void WindowPlacement::remember()
{
    const QByteArray geometry = window_->saveGeometry();
    if (defaults_->dataForKey(key_) != geometry)
        defaults_->setData(key_, geometry);
}

bool WindowPlacement::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == window_ && event->type() == QEvent::Hide && !window_->isMinimized())
        remember();
    return QObject::eventFilter(watched, event);
}
