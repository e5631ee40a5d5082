#pragma once

#include <QImage>
#include <QPlainTextEdit>

// The log's text view. A gutter at its left shows an image beside every block
// marked as a failure (userState failureState), and a click on a link (a
// fragment with an anchor href), or Enter with the caret on it, reports its
// href.
class LogTextView : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int failureState = 1;

    explicit LogTextView(QWidget *parent = nullptr);

    // The image beside failures, scaled to the height of a line set in font;
    // the gutter's width stays the same from then on, failures or not.
    void setFailureImage(const QImage &image, const QFont &font);
    int gutterWidth() const;
    // Where the failure image of block is drawn, in the view's coordinates;
    // empty when the block shows none or is out of view.
    QRect failureImageRect(const QTextBlock &block) const;

signals:
    void linkActivated(const QString &href);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    // Enter on a link, with the caret in it or just before it, follows it.
    void keyPressEvent(QKeyEvent *event) override;

private:
    friend class LogGutter;
    void paintGutter(QPaintEvent *event);
    void placeGutter();

    QWidget *gutter_;
    QImage failureImage_;
    int imageSize_ = 0;
    QString pressedHref_;
};
