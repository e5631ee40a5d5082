#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QProcess>
#include <QSet>

#include <memory>

// Start images of Node with a CoffeeScript compiler loaded and warmed (the
// driver script makes them), kept in the user's cache folder: a compiler
// started from one has the compiler's code compiled and its modules run
// before its first instruction, which saves each compiler some 15 ms of CPU
// at every start.
//
// An image is named by the driver, the identity the pool gives Node and the
// coffee command (their paths and what stands there) and NODE_OPTIONS, which
// Node checks an image against; the driver itself checks, once started, that
// the compiler's files are still those it loaded. Images are made one at a time, in the
// background at the lowest priority, when asked; each is some 7 MB, and
// those no compiler has started from for a month are removed when another is
// made.
class CompilerImages : public QObject {
    Q_OBJECT
public:
    explicit CompilerImages(QObject *parent = nullptr);
    // Kills an image still being made, and waits for it.
    ~CompilerImages() override;
    CompilerImages(const CompilerImages &) = delete;
    CompilerImages &operator=(const CompilerImages &) = delete;

    // Whether images are made at all; true unless told otherwise.
    void setEnabled(bool enabled) { enabled_ = enabled; }
    bool enabled() const { return enabled_; }

    // The folder the images are kept in.
    static QByteArray folder();
    // The image to start a compiler of that identity from; empty where there
    // is none yet (or it was found unusable), or images are off.
    QByteArray imageFor(const QByteArray &identity);
    // Remembers that one for node and coffee, of that identity, is wanted,
    // made by makeWanted.
    void want(const QByteArray &identity, const QByteArray &node, const QByteArray &coffee);
    // The image did not serve (Node refused it, or the compiler changed
    // since): it is removed, and made again when next wanted; one Node
    // refused is not made again by this process.
    void discard(const QByteArray &image, bool refusedByNode);
    // Starts making the next wanted image, unless one is being made.
    void makeWanted();
    // The process making an image, 0 while none is.
    qint64 makerId() const;
    // Kills the image being made, waiting for it; the rest stay wanted.
    void stop();

signals:
    // An image has been made or has failed to be made.
    void made(const QByteArray &image, bool succeeded);

private:
    struct Wanted {
        QByteArray node;
        QByteArray coffee;
    };
    // Where the image for that identity is or would be made.
    static QByteArray pathFor(const QByteArray &identity);
    // The driver script as a file of its own: Node makes images from a file.
    QByteArray driverFile();
    void finishMaking(bool succeeded);
    void removeUnused();

    bool enabled_ = true;
    // By image path.
    QHash<QByteArray, Wanted> wanted_;
    // What never to make again in this process: Node refused it, or it
    // failed to be made.
    QSet<QByteArray> refused_;
    // Dated anew once per process when first started from.
    QSet<QByteArray> used_;
    std::unique_ptr<QProcess> maker_;
    QByteArray making_;
    QByteArray temporary_;
};
