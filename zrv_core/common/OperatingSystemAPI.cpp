/*
 * OperatingSystemAPI.cpp - the services shared by every implementation:
 * standard-error suppression and file existence.
 */
#include "OperatingSystemAPI.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace zrv_core {

/* Redirects descriptor 2 itself, so a failure at any step leaves standard
 * error as it was instead of closed. */
int OperatingSystemAPI::SuppressStderr()
{
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    if (saved < 0)
        return -1;
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) {
        close(saved);
        return -1;
    }
    int rc = dup2(null_fd, STDERR_FILENO);
    close(null_fd);
    if (rc < 0) {
        close(saved);
        return -1;
    }
    return saved;
}

int OperatingSystemAPI::RestoreStderr(int fd)
{
    if (fd < 0)
        return -1;
    fflush(stderr);
    dup2(fd, STDERR_FILENO);
    return close(fd);
}

/* Whether the file opens for reading. The open does not wait: a FIFO
 * without a writer would otherwise hold it for ever. */
bool OperatingSystemAPI::FileExists(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

}  // namespace zrv_core
