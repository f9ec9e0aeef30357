/*
 * Looks through every numeric folder of /proc, notes what each process's descriptors link to, and
 * answers who has a device open from that snapshot. Fresh lets threads that ask at about the same
 * time share one look: a mutex guards the counters and the latest result, and a condition variable
 * wakes those who wait. The search relies on the look having sorted each process's files.
 */
#include "ComPort/OpenDevices.h"

#include <QByteArrayList>

#include <algorithm>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

// The pseudo-terminal whose master a "/dev/ptmx" descriptor is: the system tells it in
// the descriptor's "tty-index"; -1 when it does not.
int MasterIndex(const QByteArray& processFolder, const char* fd)
{
    const QByteArray info = TOpenDevices::ReadSmallFile(processFolder + "/fdinfo/" + fd);
    // For a line "tty-index:\t5", mid(10) drops the ten characters of the label and trimming the
    // tab leaves 5.
    for (const QByteArray& line : info.split('\n'))
        if (line.startsWith("tty-index:"))
            return line.mid(10).trimmed().toInt();
    return -1;
}

// "/dev/pts/5" gives 5; "/dev/pts/ptmx" is no number and gives -1, as does any path outside
// /dev/pts.
int PseudoTerminalNumber(const QByteArray& device)
{
    if (!device.startsWith("/dev/pts/"))
        return -1;
    bool numeric = false;
    const int n = device.mid(9).toInt(&numeric);
    return numeric ? n : -1;
}

// The look that callers share: Started counts the looks begun, Done the last one ended.
std::mutex SharedMutex;
std::condition_variable LookEnded;
quint64 Started = 0;
quint64 Done = 0;
bool Looking = false;
std::shared_ptr<const TOpenDevices> Latest;

} // namespace

TOpenDevices TOpenDevices::Look()
{
    TOpenDevices look;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return look;
    while (const dirent* entry = ::readdir(proc)) {
        bool numeric = false;
        // Only the numeric names in /proc are processes; "self" or "meminfo" fail the conversion
        // and are passed over.
        const qint64 pid = QByteArray(entry->d_name).toLongLong(&numeric);
        if (!numeric || pid <= 0)
            continue;
        const QByteArray folder = "/proc/" + QByteArray(entry->d_name);
        const QByteArray fdFolder = folder + "/fd";
        DIR* fds = ::opendir(fdFolder.constData());
        // A process that ended since readdir named it, or whose descriptors this user may not
        // list, is left out of the look.
        if (!fds)
            continue;
        TProcess process;
        process.Pid = pid;
        while (const dirent* fd = ::readdir(fds)) {
            if (fd->d_name[0] == '.')
                continue;
            char target[4096];
            const QByteArray link = fdFolder + '/' + fd->d_name;
            // readlink writes no terminating NUL, so the name is built from the length it returns.
            const ssize_t n = ::readlink(link.constData(), target, sizeof target);
            if (n <= 0 || target[0] != '/')
                continue; // pipes, sockets and the like name no file
            const QByteArray name(target, int(n));
            if (name.endsWith("/ptmx")) {
                const int index = MasterIndex(folder, fd->d_name);
                if (index >= 0)
                    process.PtyMasters.push_back(index);
            }
            process.Files.push_back(name);
        }
        ::closedir(fds);
        // FirstWith searches this list by bisection, which needs it sorted.
        std::sort(process.Files.begin(), process.Files.end());
        look.Processes.push_back(std::move(process));
    }
    ::closedir(proc);
    return look;
}

std::shared_ptr<const TOpenDevices> TOpenDevices::Fresh()
{
    std::unique_lock<std::mutex> lock(SharedMutex);
    // A look on its way began before this question; the next one answers it.
    const quint64 needed = Started + 1;
    while (Done < needed) {
        if (Looking) {
            LookEnded.wait(lock);
            continue;
        }
        Looking = true;
        const quint64 number = ++Started;
        // The look runs without the lock, so that callers arriving meanwhile can register their
        // need for the next one instead of blocking on the mutex.
        lock.unlock();
        auto look = std::make_shared<const TOpenDevices>(Look());
        lock.lock();
        Latest = std::move(look);
        // Result and number change under the same lock, so whoever sees Done reach its number also
        // finds a Latest at least that new.
        Done = number;
        Looking = false;
        LookEnded.notify_all();
    }
    return Latest;
}

qint64 TOpenDevices::FirstWith(const QByteArray& device, qint64 skip, bool masterCounts) const
{
    const int pty = PseudoTerminalNumber(device);
    for (const TProcess& process : Processes) {
        if (process.Pid == skip || !std::binary_search(process.Files.begin(), process.Files.end(), device))
            continue;
        // For a device that is no pseudo-terminal pty is -1, so master stays false and holding the
        // file is enough to count.
        const bool master = pty >= 0 && std::find(process.PtyMasters.begin(), process.PtyMasters.end(), pty) !=
                                            process.PtyMasters.end();
        if (masterCounts || !master)
            return process.Pid;
    }
    return 0;
}

QByteArray TOpenDevices::ReadSmallFile(const QByteArray& path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    QByteArray content(4096, '\0');
    const ssize_t n = ::read(fd, content.data(), size_t(content.size()));
    ::close(fd);
    // A failed read returns -1 and leaves the content empty; a short one drops the unused zeros.
    content.resize(n > 0 ? n : 0);
    return content;
}
