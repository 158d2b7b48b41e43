/*
 * RegularFile.cpp - regular files only, opened without waiting, read whole
 * up to a bound.
 */
#include "RegularFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace zrv_core {

/* A file that is there but is refused is said on standard error whatever
 * the log's setting: the run fails for it, and the user must see why. It is
 * said once per process: several readers (each device object reads its
 * device's file) may meet the same refused file, and the line would only
 * repeat. A refusal for another reason is said again. */
static void Refuse(const std::string& path, eRegularFile result, size_t maxBytes)
{
    if (result == eRegularFile::Read || result == eRegularFile::NotOpened) return;
    static std::mutex lock;
    static std::set<std::string> said;
    const std::string line = RegularFileRefusal(path, result, maxBytes);
    std::lock_guard<std::mutex> hold(lock);
    if (said.insert(line).second) fprintf(stderr, "%s\n", line.c_str());
}

int OpenRegularFile(const std::string& path, eRegularFile& result)
{
    /* Non-blocking, so that a FIFO put in place after the check cannot hold
     * the open; fstat then confirms what was opened. */
    result = eRegularFile::NotOpened;
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return -1;
    if (!S_ISREG(info.st_mode)) {
        result = eRegularFile::NotRegular;
        return -1;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        result = eRegularFile::NotRegular;
        close(fd);
        return -1;
    }
    result = eRegularFile::Read;
    return fd;
}

eRegularFile ReadRegularFile(const std::string& path, size_t maxBytes, std::string& text)
{
    text.clear();
    eRegularFile result;
    const int fd = OpenRegularFile(path, result);
    if (fd < 0) {
        Refuse(path, result, maxBytes);
        return result;
    }
    /* The size only sizes the buffer: the file may grow or shrink while it
     * is read. One byte past the bound tells a file that ends there from a
     * longer one. */
    struct stat info;
    if (fstat(fd, &info) == 0 && info.st_size > 0)
        text.reserve(std::min(static_cast<size_t>(info.st_size), maxBytes) + 1);
    char buffer[65536];
    for (;;) {
        const size_t want = std::min(sizeof buffer, maxBytes + 1 - text.size());
        const ssize_t got = read(fd, buffer, want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            result = eRegularFile::ReadFailed;
            break;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<size_t>(got));
        if (text.size() > maxBytes) {
            result = eRegularFile::TooLarge;
            break;
        }
    }
    close(fd);
    if (result != eRegularFile::Read) std::string().swap(text);
    Refuse(path, result, maxBytes);
    return result;
}

std::string RegularFileRefusal(const std::string& path, eRegularFile result, size_t maxBytes)
{
    switch (result) {
    case eRegularFile::NotRegular:
        return "-E- not a regular file: " + path;
    case eRegularFile::TooLarge:
        return "-E- file larger than " + std::to_string(maxBytes) + " bytes: " + path;
    case eRegularFile::ReadFailed:
        return "-E- unable to read file: " + path;
    default:
        return "-E- unable to open file: " + path;
    }
}

}  // namespace zrv_core
