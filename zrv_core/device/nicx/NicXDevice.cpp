/*
 * NicXDevice.cpp - the NicX mailbox handshake.
 *
 * The client fills the operation, the address and the data, then raises the
 * busy flag; the server answers and lowers it. The flag is stored with
 * release and loaded with acquire, so the server sees the request words
 * before the flag and the client reads the answer only after the server has
 * written it.
 */
#include "NicXDevice.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "DeviceLog.h"
#include "wait_notice.h"

namespace zrv_core {

const char* const oNicXMailboxPath = "/zrv_nicx_com";

static const char* const oSource = "zrv_core/device/nicx/NicXDevice";

static uint32_t LoadBusy(const uint32_t* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }

static void StoreBusy(uint32_t* flag, uint32_t value) { __atomic_store_n(flag, value, __ATOMIC_RELEASE); }

/* Polls until `ready` holds, without a time limit: the server answers when
 * it answers, and another client holds the mailbox until its server has.
 * For about the first millisecond it polls without pause, which keeps a
 * served transaction fast; after that it sleeps briefly between polls, so
 * that a client whose server is slow or gone does not hold a whole CPU for
 * as long as it waits. After 10 s it says once what it waits for. */
template <typename Ready, typename What>
static void PollUntil(Ready ready, What what)
{
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    WaitNotice notice;
    while (!ready()) {
        const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
        if (waited > std::chrono::milliseconds(1))
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        notice.Check(waited.count(), what);
    }
}

template <typename What>
static void WaitWhileBusy(const sNicXMailbox* mailbox, What what)
{
    PollUntil([mailbox] { return LoadBusy(&mailbox->busy) == 0; }, what);
}

NicXDevice::NicXDevice(const std::string& name, eCommunicationType type) : Device(name, type) {}

int NicXDevice::Read(uint32_t address, uint32_t length, uint32_t* data)
{
    return SendTransaction(address, length, data, eNicXRead);
}

int NicXDevice::Write(uint32_t address, uint32_t length, uint32_t* data)
{
    return SendTransaction(address, length, data, eNicXWrite);
}

/* The file is made the mailbox's size before it is mapped: a word past the
 * end of a shorter file would raise SIGBUS when touched, so a file that
 * cannot be sized and is short is refused. */
int NicXDevice::SendTransaction(uint32_t address, uint32_t, uint32_t* data, eNicXOperation operation)
{
    const std::string path = oNicXMailboxPath;
    int fd = open(oNicXMailboxPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) DEVICE_FAIL("Cannot open " + path + ": " + strerror(errno));
    if (ftruncate(fd, sizeof(sNicXMailbox)) != 0)
        DEVICE_LOG()->Warning(path + " truncate error: " + strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(sNicXMailbox))) {
        close(fd);
        DEVICE_FAIL(path + " is shorter than the mailbox's " +
                    std::to_string(sizeof(sNicXMailbox)) + " bytes");
    }
    void* map = mmap(nullptr, sizeof(sNicXMailbox), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        const int error = errno;
        close(fd);
        DEVICE_FAIL("Cannot map " + path + ": " + strerror(error));
    }
    sNicXMailbox* mailbox = static_cast<sNicXMailbox*>(map);

    /* One client at a time from the wait for a free mailbox to the answer
     * taken: two clients that both saw it free would overwrite each other's
     * request, and one would take the other's answer. The server does not
     * lock; closing the file gives the lock back. The lock is polled as the
     * flag is, so that its wait too can say what it waits for. */
    int lock_error = 0;
    PollUntil(
        [fd, &lock_error] {
            lock_error = flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
            return lock_error != EWOULDBLOCK && lock_error != EINTR;
        },
        [&path] {
            return "another process holds the NicX mailbox " + path +
                   ", waiting for the NicX server";
        });
    if (lock_error != 0) {
        munmap(map, sizeof(sNicXMailbox));
        close(fd);
        DEVICE_FAIL("Cannot lock " + path + ": " + strerror(lock_error));
    }
    WaitWhileBusy(mailbox, [&path] {
        return "the NicX mailbox " + path +
               " is busy with an earlier request that the NicX server has not answered";
    });
    mailbox->operation = operation;
    mailbox->address = address;
    mailbox->data = data[0];
    StoreBusy(&mailbox->busy, 1);
    WaitWhileBusy(mailbox, [&path] {
        return "the NicX server has not answered the request in the mailbox " + path;
    });
    if (operation == eNicXRead) data[0] = mailbox->data;

    munmap(map, sizeof(sNicXMailbox));
    close(fd);
    return 4;
}

int NicXDevice::AccessRegisterSend(uint32_t*, uint32_t, uint32_t, int&)
{
    DEVICE_NO_ACCESS_REGISTER("NICX");
}

int NicXDevice::AccessRegisterGet(uint32_t*, uint32_t, uint32_t, int&)
{
    DEVICE_NO_ACCESS_REGISTER("NICX");
}

}  // namespace zrv_core
