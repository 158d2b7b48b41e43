/*
 * NDCPlatform.cpp - the NDC adapter's serial device on Linux.
 */
#include "NDCPlatform.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "DeviceLog.h"
#include "held_wait.h"

static const char* const oSource = "zrv_core/device/usb_devices/ndc/NDCPlatform";

/* The longest single wait for room on the line: between two, a signal held
 * back while the semaphore is held is looked at. */
static const int oWriteSliceMs = 50;
/* The pause between two waits for room once the wait has lasted a
 * millisecond. */
static const long oRoomPauseUs = 1000;

NDCLinux::NDCLinux(const std::string& file_name) : m_fileName(file_name)
{
    m_fd = open(file_name.c_str(), O_RDWR | O_NOCTTY);
    if (m_fd < 0) DEVICE_FAIL("Failed to open NDC device " + file_name + ": " + strerror(errno));
    /* A line that stops taking bytes must not hold a write for good. */
    const int flags = fcntl(m_fd, F_GETFL);
    if (flags < 0 || fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        const int error = errno;
        close(m_fd);
        m_fd = -1;
        DEVICE_FAIL("Failed to open NDC device " + file_name + ": " + strerror(error));
    }
}

NDCLinux::~NDCLinux()
{
    if (m_fd >= 0) close(m_fd);
}

int NDCLinux::Read(sNDCHeaderTransaction& transaction, int count, uint32_t offset, int wait_ms)
{
    if (count <= 0 || offset + static_cast<uint32_t>(count) > sNDCHeaderTransaction::oResponseSize)
        return -1;
    struct pollfd ready = {m_fd, POLLIN, 0};
    const int rc = poll(&ready, 1, wait_ms < 0 ? 0 : wait_ms);
    if (rc <= 0) return rc;
    return static_cast<int>(read(m_fd, transaction.response + offset, static_cast<size_t>(count)));
}

/* A response that came after its transaction had given up on it is still
 * unread and would be taken for the answer to the next request, and every
 * answer after it would be one behind: whatever is unread goes before a
 * request is written. The request is tcflush(fd, TCIFLUSH); a device file
 * that is no terminal has no input queue to discard (ENOTTY). */
void NDCLinux::DiscardInput()
{
    if (ioctl(m_fd, TCFLSH, TCIFLUSH) != 0 && errno != ENOTTY)
        DEVICE_LOG()->Warning(m_fileName + " input discard error: " + strerror(errno));
}

/* What the line took of a request it then stopped taking would reach the
 * adapter when it drains again, long after its transaction gave up: a half
 * request, or a stale read that takes a semaphore with nobody left to give
 * it back. It is discarded (tcflush(fd, TCOFLUSH); no terminal, no queue). */
bool NDCLinux::DiscardOutput()
{
    return ioctl(m_fd, TCFLSH, TCOFLUSH) == 0 || errno == ENOTTY;
}

/* A line whose other end stops draining fills up: the write then waits for
 * room in poll, slice by slice, as every wait goes (HeldWait), until the
 * transaction's time is up. The wait comes before the request has gone: the
 * reply that the caller may await is not yet due. A poll that answers at
 * once (an error or hang-up on the line, or room that write still refuses)
 * is followed by a pause, so that the wait does not spin. */
size_t NDCLinux::Write(sNDCHeaderTransaction& transaction, int wait_ms)
{
    DiscardInput();
    HeldWait::Deciding nothing_sent(nullptr, false);
    HeldWait wait;
    size_t done = 0;
    while (done < transaction.request.size()) {
        const ssize_t rc = write(m_fd, transaction.request.data() + done, transaction.request.size() - done);
        if (rc > 0) {
            done += static_cast<size_t>(rc);
            continue;
        }
        if (rc < 0 && errno == EINTR) continue;
        const int error = rc == 0 ? EIO : errno;
        if (rc < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            const int left_ms = wait_ms - static_cast<int>(wait.Waited() * 1000);
            if (left_ms > 0 && wait.NextSettling(oRoomPauseUs)) {
                struct pollfd room = {m_fd, POLLOUT, 0};
                poll(&room, 1, left_ms < oWriteSliceMs ? left_ms : oWriteSliceMs);
                continue;
            }
        }
        const bool discarded = DiscardOutput();
        DEVICE_LOG()->Warning(m_fileName + " write error: " + strerror(error) +
                              (discarded ? "; what waited on the line is discarded"
                                         : "; what waits on the line could not be discarded: " +
                                               std::string(strerror(errno))));
        return done;
    }
    return done;
}
