/*
 * RegularFile.h - opening and reading files that come from outside the
 * program (the configuration file, device files, the subnet manager's
 * caches) so that no such file can hold the process: only a regular file is
 * opened (links are followed), the open never waits (a FIFO put in place
 * cannot hold it), and a whole-file read stops at the caller's size bound.
 */
#ifndef ZRV_CORE_UTILS_REGULAR_FILE_H
#define ZRV_CORE_UTILS_REGULAR_FILE_H

#include <cstddef>
#include <string>

namespace zrv_core {

/* How opening or reading a regular file ended. */
enum class eRegularFile {
    Read,       /* opened (and read whole) */
    NotOpened,  /* nothing at the path, or a regular file that would not open */
    NotRegular, /* a device, a FIFO, a socket or a directory: never opened */
    TooLarge,   /* more than the bound: nothing kept */
    ReadFailed, /* a read failed part-way */
};

/* A descriptor open for reading on the regular file that `path` names, or -1
 * with `result` saying why (NotOpened or NotRegular). The path is checked
 * before the open and what was opened after it, so a file swapped in between
 * is caught too. */
int OpenRegularFile(const std::string& path, eRegularFile& result);

/* The whole regular file into `text` when it holds at most `maxBytes` bytes;
 * `text` is empty on any other result. A file that is there but refused (not
 * regular, past the bound, a read that failed) is said on standard error with
 * the line RegularFileRefusal gives, once per process for the same line. */
eRegularFile ReadRegularFile(const std::string& path, size_t maxBytes, std::string& text);

/* The line that refuses the file for a result other than Read and NotOpened
 * (whose texts are the callers' own): "-E- not a regular file: <path>" and
 * the like, without a line end. */
std::string RegularFileRefusal(const std::string& path, eRegularFile result, size_t maxBytes);

}  // namespace zrv_core

#endif
