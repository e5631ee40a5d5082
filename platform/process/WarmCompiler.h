#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTimer>

// One Node process that keeps a CoffeeScript compiler loaded and runs its
// command line for one request at a time (the driver script in driver/).
// It reads nothing but its standard input while it waits, so an idle one
// costs neither CPU nor wake-ups; it leads a process group of its own, so
// ending it ends whatever it started.
class WarmCompiler : public QObject {
    Q_OBJECT
public:
    struct Answer {
        int id = 0;
        // The request must be run by a Node of its own after all; why says why.
        bool cold = false;
        QString why;
        int status = 0;
        QByteArray output;
    };

    // How long it is meant to live, which decides how V8 runs the compiler.
    enum class Life {
        // Kept while Torvane runs: V8 optimises the compiler's hot code on
        // other threads, which a long run of saves gains from.
        Lasting,
        // Started beside others for one scan and ended once idle: it neither
        // optimises nor works on other threads, since the few files it gets
        // would not repay those compiles, and the CPU they take is what the
        // scan's other compilers need.
        ForOneScan,
    };

    // identity names the node and coffee as they were when it was asked for
    // (their paths and dates), so a slot for other ones is not taken for it.
    // Node starts from image where one is given (CompilerImages).
    WarmCompiler(const QByteArray &node, const QByteArray &coffee, const QByteArray &identity,
                 Life life = Life::Lasting, const QByteArray &image = QByteArray(), QObject *parent = nullptr);
    // Kills it and waits for it; tells no one.
    ~WarmCompiler() override;
    WarmCompiler(const WarmCompiler &) = delete;
    WarmCompiler &operator=(const WarmCompiler &) = delete;

    // The driver script it runs.
    static QByteArray driverScript();
    // The environment compilers run in.
    static QProcessEnvironment environment();

    const QByteArray &identity() const { return identity_; }
    // The image it was started from; empty if none.
    const QByteArray &image() const { return image_; }
    // Started from an image that no longer holds the compiler as installed:
    // it loaded the compiler afresh, and the image wants making again.
    bool imageStale() const { return imageStale_; }
    Life life() const { return life_; }
    // The request it works on; 0 while idle.
    int request() const { return request_; }
    qint64 processId() const;
    // Whether it said it can serve; false also while it has not said yet.
    bool ready() const { return ready_; }
    // Gone, or asked to end: it takes no request any more.
    bool gone() const { return gone_ || ending_; }
    // How long it has held no request: since its start, or its last answer.
    qint64 idleMs() const { return request_ == 0 ? idle_.elapsed() : 0; }

    // Hands it a request (its id above 0, and what the command line would be);
    // it answers through answered. Only while idle. One that is still loading
    // keeps the request until it is ready.
    void send(int id, const QByteArray &folder, const QList<QByteArray> &options);
    // Gives back the request it keeps while still loading, so that a compiler
    // ready sooner can take it; false once it has gone to the driver.
    bool takeBack();
    // SIGTERM to its group, SIGKILL should it still run after a grace.
    void terminate();
    // SIGKILL to its group; it is gone once reaped (killAndWait, or the loop).
    void kill();
    // SIGKILL to its group, and waits until it is gone, without an event loop.
    void killAndWait();

    // Its resident memory, from /proc; 0 once gone.
    qint64 residentBytes() const;

signals:
    // It has loaded the compiler and takes requests.
    void readied();
    // Its first answer, or its end before one: it cannot serve this coffee,
    // and why. ended follows should it end.
    void refused(const QString &why);
    void answered(const WarmCompiler::Answer &answer);
    // Started from an image, it ended before it said whether it can serve:
    // Node could not start from that image. ended follows.
    void imageFailed();
    // The process is gone, however it ended; started says whether it ran at all.
    void ended(bool started);

private:
    // Writes a request line to the driver now.
    void hand(const QByteArray &line);
    void readAnswers();
    void handleLine(const QByteArray &line);
    void handleEnd(bool started);

    QByteArray identity_;
    QByteArray image_;
    Life life_;
    QProcess process_;
    QByteArray pending_;
    // The request kept until the driver is ready.
    QByteArray waiting_;
    QByteArray errors_;
    QTimer killTimer_;
    QElapsedTimer idle_;
    qint64 pid_ = 0;
    int request_ = 0;
    bool ready_ = false;
    bool imageStale_ = false;
    bool gone_ = false;
    bool ending_ = false;
};
