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

#include "DeviceLog.h"
#include "held_wait.h"

namespace zrv_core {

const char* const oNicXMailboxPath = "/zrv_nicx_com";

static const char* const oSource = "zrv_core/device/nicx/NicXDevice";

static uint32_t LoadBusy(const uint32_t* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }

static void StoreBusy(uint32_t* flag, uint32_t value) { __atomic_store_n(flag, value, __ATOMIC_RELEASE); }

/* The mailbox lock is polled every few milliseconds once its first
 * millisecond has passed: another client holds it for a whole transaction.
 * The busy flag is polled closely: the server clears it as soon as it has
 * answered. */
static const long oLockPollPauseUs = 4000;
static const long oFlagPollPauseUs = 100;

/* Polls until `ready` holds. There is no time limit: the server answers when
 * it answers, and another client holds the mailbox until its server has. The
 * wait goes as every wait does (HeldWait): without pause for about its first
 * millisecond, which keeps a served transaction fast, then with `pause_us`
 * between polls, so that a client whose server is slow or gone does not hold
 * a CPU; after 10 s it says once what it waits for. While this process holds
 * a lock of the device, Ctrl-C or a kill ends it, once the server has had
 * the time to answer what the release that follows needs: false then. */
template <typename Ready, typename What>
static bool PollUntil(Ready ready, What what, long pause_us)
{
    HeldWait wait;
    while (!ready())
        if (!wait.NextSettling(what, pause_us)) return false;
    return true;
}

template <typename What>
static bool WaitWhileBusy(const sNicXMailbox* mailbox, What what)
{
    return PollUntil([mailbox] { return LoadBusy(&mailbox->busy) == 0; }, what, oFlagPollPauseUs);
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
    /* Every failure until the request is in the mailbox leaves it unsent. */
    UnsentRequest::NotSent();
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
    const auto let_go = [map, fd] {
        munmap(map, sizeof(sNicXMailbox));
        close(fd);
    };
    /* The waits for the lock and for a free mailbox come before anything is
     * sent: whatever reply the caller awaits, they are no part of it. */
    {
        HeldWait::Deciding nothing_sent(nullptr, false);
        int lock_error = 0;
        const bool locked = PollUntil(
            [fd, &lock_error] {
                lock_error = flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
                return lock_error != EWOULDBLOCK && lock_error != EINTR;
            },
            [&path] {
                return "another process holds the NicX mailbox " + path +
                       ", waiting for the NicX server";
            },
            oLockPollPauseUs);
        if (!locked) {
            let_go();
            DEVICE_FAIL("The wait for the NicX mailbox " + path + " was interrupted");
        }
        if (lock_error != 0) {
            let_go();
            DEVICE_FAIL("Cannot lock " + path + ": " + strerror(lock_error));
        }
        if (!WaitWhileBusy(mailbox, [&path] {
                return "the NicX mailbox " + path +
                       " is busy with an earlier request that the NicX server has not answered";
            })) {
            let_go();
            DEVICE_FAIL("The wait for the NicX mailbox " + path + " was interrupted");
        }
    }
    UnsentRequest::Leaves();
    mailbox->operation = operation;
    mailbox->address = address;
    mailbox->data = data[0];
    StoreBusy(&mailbox->busy, 1);
    /* Given up on, the request stays in the mailbox: the server carries it
     * out when it comes to it, and the next client waits for that. */
    if (!WaitWhileBusy(mailbox, [&path] {
            return "the NicX server has not answered the request in the mailbox " + path;
        })) {
        let_go();
        DEVICE_FAIL("The wait for the NicX server's answer in " + path + " was interrupted");
    }
    if (operation == eNicXRead) data[0] = mailbox->data;

    let_go();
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
