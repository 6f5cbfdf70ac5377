#include "Korvel_Pelmora/Web/LinkOpener.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace pelmoraweb {

void openLinkWithDesktop(const QUrl& url, std::function<void(bool opened)> done, std::chrono::milliseconds patience) {
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) return done(QDesktopServices::openUrl(url));

    // Answered once, by whichever comes first: the opener's end, its failure to
    // start, or the patience running out.
    auto answer = std::make_shared<std::function<void(bool)>>(std::move(done));
    auto give = [answer](bool opened) {
        if (!*answer) return;
        auto once = std::move(*answer);
        *answer = nullptr;
        once(opened);
    };
    auto* process = new QProcess;
    process->setProgram(opener);
    process->setArguments({url.toString(QUrl::FullyEncoded)});
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    // The opener (and the browser it may start, which outlives us) gets none of
    // our descriptors beyond the standard three: not the web engine's sockets nor
    // its debugging listener. Marked close-on-exec rather than closed, so that
    // QProcess's own pipe still reports a failed start.
    process->setChildProcessModifier([] {
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int fd = 3, end = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < end; ++fd)
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    });
    QObject::connect(process, &QProcess::finished, process, [process, give](int exitCode, QProcess::ExitStatus status) {
        give(status == QProcess::NormalExit && exitCode == 0);
        process->deleteLater();
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, give](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;  // an end is reported by `finished`
        give(false);
        process->deleteLater();
    });
    QTimer::singleShot(patience, process, [give] { give(true); });
    process->start();
}

}  // namespace pelmoraweb
