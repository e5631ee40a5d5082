#include "platform/process/WarmCompilerPool.h"

#include "platform/process/WaitObserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>

#include <algorithm>
#include <climits>
#include <csignal>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The options of a compile to files the driver runs as the command line
// would; anything else (a watch, a print, a REPL, options run together) is
// left to a Node of its own.
const QSet<QByteArray> servedFlags{"-b", "--bare",       "-c",          "--compile", "-m",        "--map",
                                   "-M", "--inline-map", "--no-header", "-l",        "--literate"};
const QSet<QByteArray> servedWithValue{"-o", "--output"};

bool isUtf8(const QByteArray &bytes)
{
    return !bytes.contains('\0') && QString::fromUtf8(bytes).toUtf8() == bytes;
}

QByteArray dateOf(const QByteArray &path)
{
    struct stat info {};
    if (::stat(path.constData(), &info) != 0)
        return QByteArrayLiteral("-");
    return QByteArray::number(qint64(info.st_ino)) + '.' + QByteArray::number(qint64(info.st_mtim.tv_sec)) +
           '.' + QByteArray::number(qint64(info.st_mtim.tv_nsec));
}

QByteArray resolved(const QByteArray &path)
{
    char real[PATH_MAX];
    return ::realpath(path.constData(), real) ? QByteArray(real) : QByteArray();
}

// Whether node is a Node and coffee the command of a CoffeeScript package, as
// far as their names and the package's own say: what is plainly something
// else (a stand-in, a wrapper script) runs as it always did, without a
// driver tried and without a word in the log.
bool mayBeServed(const QByteArray &node, const QByteArray &coffee)
{
    static const QRegularExpression nodeName(QStringLiteral("^node(js)?[-0-9.]*$"));
    const QString nodeFile = QFileInfo(QFile::decodeName(resolved(node))).fileName();
    if (!nodeName.match(nodeFile).hasMatch())
        return false;
    const QFileInfo script(QFile::decodeName(resolved(coffee)));
    if (script.fileName() != QStringLiteral("coffee") || script.dir().dirName() != QStringLiteral("bin"))
        return false;
    QFile manifest(script.dir().filePath(QStringLiteral("../package.json")));
    if (!manifest.open(QIODevice::ReadOnly))
        return false;
    const QString name =
        QJsonDocument::fromJson(manifest.readAll()).object().value(QStringLiteral("name")).toString();
    return name == QStringLiteral("coffeescript") || name == QStringLiteral("coffee-script");
}

QByteArray currentFolder()
{
    char here[PATH_MAX];
    return ::getcwd(here, sizeof here) ? QByteArray(here) : QByteArray();
}

} // namespace

WarmCompilerPool::WarmCompilerPool(QObject *parent) : ProcessRunner(parent)
{
    connect(&cold_, &ProcessRunner::finished, this, &WarmCompilerPool::handleColdFinished);
    idleTimer_.setSingleShot(true);
    idleTimer_.setTimerType(Qt::CoarseTimer);
    connect(&idleTimer_, &QTimer::timeout, this, &WarmCompilerPool::retireIdle);
}

WarmCompilerPool::~WarmCompilerPool()
{
    killAll();
    compilers_.clear();
}

void WarmCompilerPool::killAll()
{
    // All told before any is waited for: a Node takes some 15 ms to go.
    for (const std::unique_ptr<WarmCompiler> &compiler : compilers_) {
        compiler->disconnect(this);
        compiler->kill();
    }
}

int WarmCompilerPool::start(const QByteArray &program, const QList<QByteArray> &arguments,
                            const QByteArray &workingFolder)
{
    const int ticket = ++lastTicket_;
    Job &job = jobs_[ticket];
    job.program = program;
    job.arguments = arguments;
    job.started.start();
    job.coldTicket = cold_.start(program, arguments, workingFolder);
    coldTickets_[job.coldTicket] = ticket;
    tellObserver();
    return ticket;
}

int WarmCompilerPool::startCompile(const QByteArray &node, const QByteArray &coffee,
                                   const QList<QByteArray> &options, const QByteArray &workingFolder)
{
    const QByteArray folder = workingFolder.isEmpty() ? currentFolder() : workingFolder;
    const bool utf8 = isUtf8(node) && isUtf8(coffee) && isUtf8(folder) &&
                      std::all_of(options.begin(), options.end(), isUtf8);
    const QByteArray identity = identityOf(node, coffee);
    if (!utf8 || folder.isEmpty() || !servable(options) || !warmable(node, coffee, identity))
        return start(node, QList<QByteArray>{coffee} + options, workingFolder);

    const int ticket = ++lastTicket_;
    Job &job = jobs_[ticket];
    job.node = node;
    job.coffee = coffee;
    job.identity = identity;
    job.options = options;
    job.folder = folder;
    job.workingFolderGiven = workingFolder;
    job.program = node;
    job.arguments = QList<QByteArray>{coffee} + options;
    job.started.start();
    runWarm(ticket, job);
    tellObserver();
    return ticket;
}

void WarmCompilerPool::setIdleLimit(int milliseconds)
{
    idleLimitMs_ = std::max(0, milliseconds);
    retireIdle();
}

void WarmCompilerPool::warmUp(const QByteArray &node, const QByteArray &coffee, int count)
{
    const QByteArray identity = identityOf(node, coffee);
    if (!isUtf8(node) || !isUtf8(coffee) || !warmable(node, coffee, identity))
        return;
    int have = int(std::count_if(compilers_.begin(), compilers_.end(), [&](const auto &compiler) {
        return !compiler->gone() && compiler->identity() == identity;
    }));
    for (; have < count; ++have)
        startCompiler(identity, node, coffee);
    retireIdle();
}

bool WarmCompilerPool::warmable(const QByteArray &node, const QByteArray &coffee, const QByteArray &identity)
{
    if (shutDown_ || refused_.contains(identity) || !QFileInfo(QFile::decodeName(node)).isExecutable())
        return false;
    auto known = mayServe_.find(identity);
    if (known == mayServe_.end())
        known = mayServe_.insert(identity, mayBeServed(node, coffee));
    return *known;
}

int WarmCompilerPool::running() const
{
    return int(jobs_.size());
}

int WarmCompilerPool::parallelism() const
{
    // A compiler for one scan neither optimises nor keeps threads busy, and
    // loads in some 50 ms: even on two cores, where the launch holds one of
    // them for a while, a second compiler finishes a scan sooner.
    return cold_.parallelism();
}

void WarmCompilerPool::stop(const QList<int> &tickets)
{
    QList<int> cold;
    for (const int ticket : tickets) {
        const auto it = jobs_.find(ticket);
        if (it == jobs_.end() || it->second.stopping)
            continue;
        Job &job = it->second;
        if (job.coldTicket) {
            cold.append(job.coldTicket);
            continue;
        }
        job.stopping = true;
        job.stoppedAfterMs = job.started.elapsed();
        // Its compiler goes with it, as any child would; the slot is started
        // afresh when next needed.
        if (job.compiler)
            job.compiler->terminate();
    }
    if (!cold.isEmpty())
        cold_.stop(cold);
}

void WarmCompilerPool::stopAll()
{
    QList<int> tickets;
    for (const auto &[ticket, job] : jobs_)
        tickets.append(ticket);
    stop(tickets);
}

void WarmCompilerPool::shutDown()
{
    shutDown_ = true;
    idleTimer_.stop();
    // Whoever was told of a finished may be shutting down from inside a
    // compiler's own signal: each is gone before this returns, and deleted
    // from the loop.
    killAll();
    for (std::unique_ptr<WarmCompiler> &compiler : compilers_) {
        compiler->killAndWait();
        compiler.release()->deleteLater();
    }
    compilers_.clear();
    images_.stop();
    cold_.shutDown();
    // The cold runner tells no one of the children it ended.
    jobs_.clear();
    coldTickets_.clear();
    tellObserver();
}

QList<qint64> WarmCompilerPool::warmProcessIds() const
{
    QList<qint64> ids;
    for (const std::unique_ptr<WarmCompiler> &compiler : compilers_) {
        if (compiler->processId() > 0)
            ids.append(compiler->processId());
    }
    return ids;
}

qint64 WarmCompilerPool::residentBytes() const
{
    qint64 total = 0;
    for (const std::unique_ptr<WarmCompiler> &compiler : compilers_)
        total += compiler->residentBytes();
    return total;
}

bool WarmCompilerPool::servable(const QList<QByteArray> &options)
{
    bool compiles = false;
    bool sources = false;
    for (qsizetype i = 0; i < options.size(); ++i) {
        const QByteArray &option = options[i];
        if (servedWithValue.contains(option)) {
            if (++i >= options.size() || options[i].startsWith('-'))
                return false;
            compiles = true;
        } else if (servedFlags.contains(option)) {
            compiles =
                compiles || option == "-c" || option == "--compile" || option == "-m" || option == "--map";
        } else if (option.startsWith('-') || option.isEmpty()) {
            return false;
        } else {
            sources = true;
        }
    }
    return compiles && sources;
}

QByteArray WarmCompilerPool::identityOf(const QByteArray &node, const QByteArray &coffee)
{
    // Paths and what stands there now: a compiler updated in place is
    // another compiler.
    return node + '\0' + dateOf(node) + '\0' + coffee + '\0' + dateOf(coffee);
}

void WarmCompilerPool::runWarm(int ticket, Job &job)
{
    WarmCompiler *compiler = idleCompilerFor(job.identity, job.node, job.coffee);
    job.compiler = compiler;
    ++job.warmAttempts;
    compiler->send(ticket, job.folder, job.options);
}

void WarmCompilerPool::runCold(int ticket, Job &job)
{
    job.compiler = nullptr;
    job.coldTicket = cold_.start(job.program, job.arguments, job.workingFolderGiven);
    coldTickets_[job.coldTicket] = ticket;
}

WarmCompiler *WarmCompilerPool::idleCompilerFor(const QByteArray &identity, const QByteArray &node,
                                                const QByteArray &coffee)
{
    const auto idle = [](const std::unique_ptr<WarmCompiler> &compiler) {
        return !compiler->gone() && compiler->request() == 0;
    };
    // One loaded already before one still loading.
    WarmCompiler *loading = nullptr;
    for (const std::unique_ptr<WarmCompiler> &compiler : compilers_) {
        if (!idle(compiler) || compiler->identity() != identity)
            continue;
        if (compiler->ready())
            return compiler.get();
        if (!loading)
            loading = compiler.get();
    }
    if (loading)
        return loading;
    // A slot kept for another node or coffee is started again for these.
    const auto other = std::find_if(compilers_.begin(), compilers_.end(), idle);
    if (other != compilers_.end())
        retire(other->get());
    return startCompiler(identity, node, coffee);
}

WarmCompiler *WarmCompilerPool::startCompiler(const QByteArray &identity, const QByteArray &node,
                                              const QByteArray &coffee)
{
    // The first of its kind is the one kept; those started beside it serve one scan.
    const bool lastingThere = std::any_of(compilers_.begin(), compilers_.end(), [&](const auto &held) {
        return !held->gone() && held->identity() == identity && held->life() == WarmCompiler::Life::Lasting;
    });
    auto owned = std::make_unique<WarmCompiler>(
        node, coffee, identity, lastingThere ? WarmCompiler::Life::ForOneScan : WarmCompiler::Life::Lasting,
        images_.imageFor(identity));
    WarmCompiler *compiler = owned.get();
    connect(compiler, &WarmCompiler::answered, this,
            [this, compiler](const WarmCompiler::Answer &answer) { handleAnswer(compiler, answer); });
    connect(compiler, &WarmCompiler::refused, this,
            [this, compiler](const QString &why) { handleRefusal(compiler, why); });
    connect(compiler, &WarmCompiler::ended, this,
            [this, compiler](bool started) { handleEnd(compiler, started); });
    connect(compiler, &WarmCompiler::readied, this,
            [this, compiler, node, coffee] { handleReady(compiler, node, coffee); });
    connect(compiler, &WarmCompiler::imageFailed, this, [this, compiler] { handleImageFailure(compiler); });
    compilers_.push_back(std::move(owned));
    return compiler;
}

void WarmCompilerPool::handleAnswer(WarmCompiler *compiler, const WarmCompiler::Answer &answer)
{
    const auto it = jobs_.find(answer.id);
    if (it == jobs_.end() || it->second.compiler != compiler)
        return;
    Job &job = it->second;
    if (job.stopping) {
        // Asked to stop as it answered: it ends with its compiler, as a child
        // that is stopped does.
        return;
    }
    if (answer.cold) {
        runCold(answer.id, job);
        return;
    }
    ProcessResult result;
    result.outcome = ProcessResult::Outcome::Exited;
    result.exitStatus = answer.status;
    result.output = answer.output.left(PosixProcessRunner::outputCap);
    result.outputCut = answer.output.size() - result.output.size();
    giveBack(answer.id, result);
}

void WarmCompilerPool::handleReady(WarmCompiler *compiler, const QByteArray &node, const QByteArray &coffee)
{
    if (compiler->imageStale())
        images_.discard(compiler->image(), false);
    if (compiler->image().isEmpty() || compiler->imageStale())
        images_.want(compiler->identity(), node, coffee);
    if (compiler->request() != 0)
        return;
    for (auto &[ticket, job] : jobs_) {
        WarmCompiler *waiting = job.compiler;
        if (waiting && waiting != compiler && job.identity == compiler->identity() && !waiting->ready() &&
            waiting->takeBack()) {
            job.compiler = compiler;
            compiler->send(ticket, job.folder, job.options);
            return;
        }
    }
}

void WarmCompilerPool::handleImageFailure(WarmCompiler *compiler)
{
    images_.discard(compiler->image(), true);
    for (auto &[ticket, job] : jobs_) {
        if (job.compiler == compiler)
            --job.warmAttempts;
    }
}

void WarmCompilerPool::handleRefusal(WarmCompiler *compiler, const QString &why)
{
    const QByteArray identity = compiler->identity();
    if (!refused_.contains(identity)) {
        refused_.insert(identity);
        if (log_)
            log_(QStringLiteral("%1 cannot be kept loaded between compiles (%2): each compile starts Node "
                                "afresh.")
                     .arg(QFile::decodeName(identity.split('\0').value(2)), why));
    }
    retire(compiler);
    leaveCompiler(compiler, false);
}

void WarmCompilerPool::handleEnd(WarmCompiler *compiler, bool started)
{
    const bool again = started && !refused_.contains(compiler->identity());
    retire(compiler);
    leaveCompiler(compiler, again);
}

void WarmCompilerPool::leaveCompiler(WarmCompiler *compiler, bool warmAgain)
{
    // A compiler holds one request at most.
    const auto it = std::find_if(jobs_.begin(), jobs_.end(),
                                 [compiler](const auto &entry) { return entry.second.compiler == compiler; });
    if (it == jobs_.end())
        return;
    const int ticket = it->first;
    Job &job = it->second;
    job.compiler = nullptr;
    if (job.stopping) {
        ProcessResult result;
        result.outcome = ProcessResult::Outcome::Signaled;
        result.signal = SIGTERM;
        result.stopped = true;
        result.stoppedAfterMs = job.stoppedAfterMs;
        giveBack(ticket, result);
        return;
    }
    // A driver that dies during a request has it run again, once, in a
    // fresh one; one that could not serve at all, or died again, leaves it to
    // a Node of its own, which gives the file its own outcome all the same.
    if (warmAgain && job.warmAttempts < 2)
        runWarm(ticket, job);
    else
        runCold(ticket, job);
}

void WarmCompilerPool::handleColdFinished(int coldTicket, const ProcessResult &result)
{
    const auto it = coldTickets_.find(coldTicket);
    if (it == coldTickets_.end())
        return;
    const int ticket = it->second;
    coldTickets_.erase(it);
    const auto job = jobs_.find(ticket);
    ProcessResult given = result;
    if (job != jobs_.end() && job->second.stopping && !given.stopped) {
        given.stopped = true;
        given.stoppedAfterMs = job->second.stoppedAfterMs;
    }
    giveBack(ticket, given);
}

void WarmCompilerPool::giveBack(int ticket, const ProcessResult &result)
{
    jobs_.erase(ticket);
    const QPointer<WarmCompilerPool> alive(this);
    emit finished(ticket, result);
    if (!alive)
        return;
    tellObserver();
    retireIdle();
    // Made while nothing is compiled, at the lowest priority.
    if (jobs_.empty())
        images_.makeWanted();
}

void WarmCompilerPool::retireIdle()
{
    std::vector<WarmCompiler *> live;
    for (const std::unique_ptr<WarmCompiler> &compiler : compilers_) {
        if (!compiler->gone())
            live.push_back(compiler.get());
    }
    // The one kept is a lasting one where there is one, of those the one at
    // work or else the last to have worked.
    const auto kept = std::min_element(live.begin(), live.end(), [](WarmCompiler *a, WarmCompiler *b) {
        const bool aLasts = a->life() == WarmCompiler::Life::Lasting;
        const bool bLasts = b->life() == WarmCompiler::Life::Lasting;
        return aLasts != bLasts ? aLasts : a->idleMs() < b->idleMs();
    });
    std::vector<WarmCompiler *> idle;
    for (WarmCompiler *compiler : live) {
        if (compiler->request() == 0 && compiler != *kept)
            idle.push_back(compiler);
    }
    qint64 next = -1;
    for (WarmCompiler *compiler : idle) {
        const qint64 left = idleLimitMs_ - compiler->idleMs();
        if (left <= 0)
            retire(compiler);
        else
            next = next < 0 ? left : std::min(next, left);
    }
    if (next < 0)
        idleTimer_.stop();
    else
        idleTimer_.start(int(std::min<qint64>(next, INT_MAX)));
}

void WarmCompilerPool::retire(WarmCompiler *compiler)
{
    const auto it = std::find_if(
        compilers_.begin(), compilers_.end(),
        [compiler](const std::unique_ptr<WarmCompiler> &held) { return held.get() == compiler; });
    if (it == compilers_.end())
        return;
    // It may be inside its own signal: it is ended and deleted from the loop.
    WarmCompiler *leaving = it->release();
    compilers_.erase(it);
    leaving->disconnect(this);
    leaving->terminate();
    leaving->deleteLater();
}

void WarmCompilerPool::tellObserver()
{
    if (jobs_.empty())
        showLongestRunning(0, {}, {});
    else
        showLongestRunning(jobs_.begin()->first, jobs_.begin()->second.program,
                           jobs_.begin()->second.arguments);
}

#include "moc_WarmCompilerPool.cpp"
