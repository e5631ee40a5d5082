#pragma once

#include "platform/process/CompilerImages.h"
#include "platform/process/PosixProcessRunner.h"
#include "platform/process/WarmCompiler.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <vector>

// The runner the application compiles with: a compile goes to a Node that
// already has the compiler loaded (a WarmCompiler, one for each compile that
// runs at once, started when first needed or ahead of it by warmUp), and
// everything else, or a compile no warm compiler can serve, to a
// PosixProcessRunner as before. Tickets, running(), stop, the observer and
// finished cover both alike.
//
// A compile goes cold when a path or an option is not UTF-8 (the requests
// are JSON), when its options are not those of a compile to files, when node
// is not named as Node is or coffee is not the bin/coffee of a package named
// as CoffeeScript's (plainly something else, so nothing is said), when the
// driver cannot serve that coffee after all (the log hears so once for it),
// or when the driver finds that the command would load another copy of the
// compiler from the working folder.
// A warm compiler that dies during a request has the request run again in a
// fresh one, once; after that it runs cold.
//
// A compiler starts from an image with the compiler loaded where one has
// been made for its node and coffee (CompilerImages); one is made, in the
// background, once the pool is idle after a compiler had to load the
// compiler itself. Node that cannot start from an image has the compiler
// started again without one, and the request never hears of it.
//
// Each Node holds some 50 MB for as long as it lives, so only one is kept
// while Torvane idles: the others end once they have been idle for the idle
// limit. One single-shot timer, armed only while such an extra is idle, tells
// when; with one compiler left nothing wakes the pool.
class WarmCompilerPool : public ProcessRunner {
    Q_OBJECT
public:
    explicit WarmCompilerPool(QObject *parent = nullptr);
    // Kills the warm compilers and whatever else still runs; tells no one.
    ~WarmCompilerPool() override;

    // Where the one line goes that says a coffee cannot be kept loaded.
    void setLog(std::function<void(const QString &)> log) { log_ = std::move(log); }
    // How long a compiler beyond the one kept may be idle before it ends.
    void setIdleLimit(int milliseconds);
    static constexpr int defaultIdleLimitMs = 30000;

    // Starts compilers for node and coffee until count of them are there,
    // loading while nothing asks for them yet, so that the runs that come
    // find them (nearly) ready. Nothing happens where a compile of these
    // would not go warm; unused ones end as any idle extra does.
    void warmUp(const QByteArray &node, const QByteArray &coffee, int count);

    int start(const QByteArray &program, const QList<QByteArray> &arguments,
              const QByteArray &workingFolder = QByteArray()) override;
    int startCompile(const QByteArray &node, const QByteArray &coffee, const QList<QByteArray> &options,
                     const QByteArray &workingFolder) override;
    int running() const override;
    bool keepsCompilersLoaded() const override { return true; }
    // The cores this process may use.
    int parallelism() const override;
    void stop(const QList<int> &tickets) override;
    void stopAll() override;
    void shutDown() override;

    // The start images of the compilers; tests may turn them off.
    CompilerImages &images() { return images_; }
    // What names node and coffee as they are now: their compilers, and the
    // image they start from, are those of this identity.
    static QByteArray identityOf(const QByteArray &node, const QByteArray &coffee);

    // The warm compilers' processes, idle or busy.
    QList<qint64> warmProcessIds() const;
    // What they hold in memory together.
    qint64 residentBytes() const;

private:
    struct Job {
        QByteArray node;
        QByteArray coffee;
        QByteArray identity;
        QList<QByteArray> options;
        QByteArray folder;
        // As the caller gave it, for a cold run.
        QByteArray workingFolderGiven;
        // The command line a cold run has, and what the observer is shown.
        QByteArray program;
        QList<QByteArray> arguments;
        // Set while a cold run does it.
        int coldTicket = 0;
        WarmCompiler *compiler = nullptr;
        int warmAttempts = 0;
        bool stopping = false;
        qint64 stoppedAfterMs = 0;
        QElapsedTimer started;
    };

    static bool servable(const QList<QByteArray> &options);
    // Whether compiles of node and coffee may go to a warm compiler at all.
    bool warmable(const QByteArray &node, const QByteArray &coffee, const QByteArray &identity);
    WarmCompiler *startCompiler(const QByteArray &identity, const QByteArray &node, const QByteArray &coffee);
    // A compiler that has just loaded takes a run waiting for one still
    // loading; one that loaded without an image wants one made.
    void handleReady(WarmCompiler *compiler, const QByteArray &node, const QByteArray &coffee);
    // Node could not start from the compiler's image: the image goes, and
    // the attempt does not count against the request it held.
    void handleImageFailure(WarmCompiler *compiler);
    // Ends the idle extras that reached the limit and arms the timer for the next.
    void retireIdle();
    void runWarm(int ticket, Job &job);
    void runCold(int ticket, Job &job);
    WarmCompiler *idleCompilerFor(const QByteArray &identity, const QByteArray &node,
                                  const QByteArray &coffee);
    void handleAnswer(WarmCompiler *compiler, const WarmCompiler::Answer &answer);
    void handleRefusal(WarmCompiler *compiler, const QString &why);
    void handleEnd(WarmCompiler *compiler, bool started);
    // The compiler is gone: its request, if any, is given back stopped or
    // run again.
    void leaveCompiler(WarmCompiler *compiler, bool warmAgain);
    void handleColdFinished(int coldTicket, const ProcessResult &result);
    void giveBack(int ticket, const ProcessResult &result);
    void retire(WarmCompiler *compiler);
    // Hears no more of any compiler and sends each SIGKILL, waiting for none.
    void killAll();
    void tellObserver();

    PosixProcessRunner cold_;
    CompilerImages images_;
    std::vector<std::unique_ptr<WarmCompiler>> compilers_;
    // In the order they were started, which the observer is told of.
    std::map<int, Job> jobs_;
    std::map<int, int> coldTickets_;
    // The node and coffee (as identityOf names them) no warm compiler serves.
    QSet<QByteArray> refused_;
    // Whether they may be served at all, by their names: looked at once.
    QHash<QByteArray, bool> mayServe_;
    std::function<void(const QString &)> log_;
    QTimer idleTimer_;
    int idleLimitMs_ = defaultIdleLimitMs;
    int lastTicket_ = 0;
    bool shutDown_ = false;
};
