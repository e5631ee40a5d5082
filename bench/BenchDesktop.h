#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace bench {

// A desktop of the figure's own: a private session bus, an X display and the
// notification daemon dunst on them, with a bus monitor writing the
// notifications sent into a file. Nothing of the user's is reached, and every
// process started is stopped by its process id when this goes.
class BenchDesktop {
public:
    BenchDesktop() = default;
    ~BenchDesktop();
    BenchDesktop(const BenchDesktop &) = delete;
    BenchDesktop &operator=(const BenchDesktop &) = delete;

    // False, with error() saying why, when any of them did not come up.
    bool start();
    QString error() const { return error_; }
    QString busAddress() const { return busAddress_; }
    // How many Notify calls whose text holds text have been sent on the bus.
    int notificationsHolding(const QString &text) const;
    // The daemon's resident memory, in KiB; negative when unknown.
    long daemonResidentKiB() const;
    void stop();

private:
    std::unique_ptr<QProcess> launch(const QString &program, const QStringList &arguments);
    bool fail(const QString &why);

    QTemporaryDir dir_;
    QString error_;
    QString display_;
    QString busAddress_;
    std::unique_ptr<QProcess> bus_;
    std::unique_ptr<QProcess> xserver_;
    std::unique_ptr<QProcess> daemon_;
    std::unique_ptr<QProcess> monitor_;
};

// The resident memory of process pid, in KiB; negative when it cannot be read.
long residentKiB(qint64 pid);

} // namespace bench
