#include "platform/process/WarmCompiler.h"

#include "platform/process/PosixProcessRunner.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>
#include <utility>

#include <unistd.h>

namespace {

// How long a compiler asked to stop may take before it is killed, as for any child.
constexpr int stopGraceMilliseconds = 2000;
// What the driver says on its standard error is only kept for the log line
// of a driver that could not serve.
constexpr qsizetype errorTail = 2048;

} // namespace

// Outside any namespace, as registering a resource must be.
static QByteArray readDriverScript()
{
    // A resource of a static library is only there once it is registered.
    Q_INIT_RESOURCE(compiledriver);
    QFile script(QStringLiteral(":/torvane/process/compile-driver.js"));
    return script.open(QIODevice::ReadOnly) ? script.readAll() : QByteArray();
}

QByteArray WarmCompiler::driverScript()
{
    static const QByteArray script = readDriverScript();
    return script;
}

QProcessEnvironment WarmCompiler::environment()
{
    // Node reads and parses that bundle of certificates at every start, before
    // any code runs (some 30 ms); a compile makes no connection.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("NODE_EXTRA_CA_CERTS"));
    return environment;
}

WarmCompiler::WarmCompiler(const QByteArray &node, const QByteArray &coffee, const QByteArray &identity,
                           Life life, const QByteArray &image, QObject *parent)
    : QObject(parent), identity_(identity), image_(image), life_(life)
{
    process_.setProgram(QFile::decodeName(node));
    // No V8 flag goes on the command line (the driver says why): the driver
    // hears how long it is meant to live and sets its flags itself.
    QStringList arguments;
    if (image.isEmpty())
        arguments << QStringLiteral("-e") << QString::fromUtf8(driverScript());
    else
        arguments << QStringLiteral("--snapshot-blob") << QFile::decodeName(image);
    if (life == Life::ForOneScan)
        arguments << QStringLiteral("for-one-scan");
    arguments << QFile::decodeName(coffee);
    process_.setArguments(arguments);
    process_.setProcessEnvironment(environment());
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    // As the cold runner starts its children: a group of its own, nothing
    // blocked, nothing ignored.
    process_.setChildProcessModifier([] {
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const int signal : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP})
            ::signal(signal, SIG_DFL);
    });
    connect(&process_, &QProcess::readyReadStandardOutput, this, &WarmCompiler::readAnswers);
    connect(&process_, &QProcess::readyReadStandardError, this,
            [this] { errors_ = (errors_ + process_.readAllStandardError()).right(errorTail); });
    connect(&process_, &QProcess::finished, this, [this] { handleEnd(true); });
    connect(&process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            handleEnd(false);
    });
    killTimer_.setSingleShot(true);
    killTimer_.setInterval(stopGraceMilliseconds);
    connect(&killTimer_, &QTimer::timeout, this, [this] {
        if (pid_ > 0 && !gone_)
            ::kill(-pid_t(pid_), SIGKILL);
    });
    idle_.start();
    process_.start(QIODevice::ReadWrite);
    pid_ = process_.processId();
    // Also from here, so that a stop that comes at once finds the group.
    if (pid_ > 0)
        ::setpgid(pid_t(pid_), pid_t(pid_));
}

WarmCompiler::~WarmCompiler()
{
    process_.disconnect(this);
    killAndWait();
}

qint64 WarmCompiler::processId() const
{
    return gone_ ? 0 : pid_;
}

void WarmCompiler::send(int id, const QByteArray &folder, const QList<QByteArray> &options)
{
    QJsonArray arguments;
    for (const QByteArray &option : options)
        arguments.append(QString::fromUtf8(option));
    const QJsonObject request{{QStringLiteral("id"), id},
                              {QStringLiteral("folder"), QString::fromUtf8(folder)},
                              {QStringLiteral("options"), arguments}};
    request_ = id;
    const QByteArray line = QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
    if (ready_)
        hand(line);
    else
        waiting_ = line;
}

void WarmCompiler::hand(const QByteArray &line)
{
    process_.write(line);
    // QProcess writes what it is given once the event loop finds the pipe
    // writable, after whatever else the loop has to do first: the compiler
    // would wait idle for it. A line this short goes into the pipe at once.
    process_.waitForBytesWritten(0);
}

bool WarmCompiler::takeBack()
{
    if (ready_ || request_ == 0)
        return false;
    request_ = 0;
    waiting_.clear();
    idle_.start();
    return true;
}

void WarmCompiler::terminate()
{
    ending_ = true;
    if (gone_ || pid_ <= 0)
        return;
    ::kill(-pid_t(pid_), SIGTERM);
    killTimer_.start();
}

void WarmCompiler::kill()
{
    killTimer_.stop();
    if (!gone_ && pid_ > 0)
        ::kill(-pid_t(pid_), SIGKILL);
}

void WarmCompiler::killAndWait()
{
    kill();
    if (!gone_ && pid_ > 0)
        process_.waitForFinished(-1);
    gone_ = true;
}

qint64 WarmCompiler::residentBytes() const
{
    if (gone_ || pid_ <= 0)
        return 0;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid_));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

void WarmCompiler::readAnswers()
{
    pending_ += process_.readAllStandardOutput();
    qsizetype end;
    while ((end = pending_.indexOf('\n')) >= 0) {
        const QByteArray line = pending_.left(end);
        pending_.remove(0, end + 1);
        handleLine(line);
        if (gone_)
            return;
    }
}

void WarmCompiler::handleLine(const QByteArray &line)
{
    const QJsonObject object = QJsonDocument::fromJson(line).object();
    if (object.isEmpty())
        return;
    if (!ready_) {
        if (object.value(QStringLiteral("ready")).toBool()) {
            ready_ = true;
            imageStale_ = !image_.isEmpty() && object.value(QStringLiteral("stale")).toBool();
            if (!waiting_.isEmpty())
                hand(std::exchange(waiting_, QByteArray()));
            emit readied();
            return;
        }
        const QString why = object.value(QStringLiteral("why")).toString();
        if (object.contains(QStringLiteral("ready")))
            emit refused(why.isEmpty() ? QStringLiteral("it gave no reason") : why);
        return;
    }
    // Only the answer to the request it holds counts: nothing of another
    // request's run can reach this one's report.
    const int id = object.value(QStringLiteral("id")).toInt();
    if (id <= 0 || id != request_)
        return;
    Answer answer;
    answer.id = id;
    answer.cold = object.value(QStringLiteral("cold")).toBool();
    answer.why = object.value(QStringLiteral("why")).toString();
    answer.status = object.value(QStringLiteral("status")).toInt();
    answer.output = QByteArray::fromBase64(object.value(QStringLiteral("output")).toString().toLatin1());
    request_ = 0;
    idle_.start();
    emit answered(answer);
}

void WarmCompiler::handleEnd(bool started)
{
    if (gone_)
        return;
    gone_ = true;
    killTimer_.stop();
    // Whatever it started goes with it.
    if (pid_ > 0)
        ::kill(-pid_t(pid_), SIGKILL);
    // One that ended on its own before it said it can serve cannot; one
    // killed meanwhile says nothing of the coffee. From an image, it is
    // the image Node could not start from.
    const bool killed = process_.exitStatus() == QProcess::CrashExit &&
                        (process_.exitCode() == SIGKILL || process_.exitCode() == SIGTERM);
    if (!ready_ && started && !ending_ && !killed && !image_.isEmpty()) {
        emit imageFailed();
    } else if (!ready_ && started && process_.exitStatus() == QProcess::NormalExit) {
        const QString said = QString::fromLocal8Bit(errors_).trimmed();
        emit refused(said.isEmpty() ? QStringLiteral("it ended before it answered") : said);
    }
    emit ended(started);
}

#include "moc_WarmCompiler.cpp"
