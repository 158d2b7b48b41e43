/*
 * trusted_paths.cpp - who else could change a file or a directory.
 */
#include "trusted_paths.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

namespace {

const int kMaxLinks = 40; /* as the kernel's own bound */

bool owned_by_trusted(const struct stat& st, uid_t self)
{
    return st.st_uid == 0 || st.st_uid == self;
}

std::string other_owner(const std::string& entry, const struct stat& st)
{
    return entry + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
}

std::string open_to_others(const std::string& entry)
{
    return entry + " may be written by users other than its owner";
}

} // namespace

bool dir_closed_to_others(const struct stat& st, uid_t self)
{
    if (!owned_by_trusted(st, self)) return false;
    // A directory owned by root and open to all writes but sticky (mode 1777) passes, while one
    // owned by `self` with mode 0775 fails because its group may write and it is not sticky.
    return !(st.st_mode & (S_IWGRP | S_IWOTH)) || (st.st_mode & S_ISVTX);
}

int check_trusted_file(const char* path, uid_t self, std::string& resolved, std::string& why)
{
    // A null path is treated like an empty one, and both fail with ENOENT before anything is read.
    std::string rest = path ? path : "";
    if (rest.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (rest[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof(cwd))) return -1;
        rest = std::string(cwd) + "/" + rest;
    }
    struct stat st;
    // The root is checked here because the loop below only lstats the entries under it.
    if (lstat("/", &st) != 0) return -1;
    if (!dir_closed_to_others(st, self)) {
        why = owned_by_trusted(st, self) ? open_to_others("/") : other_owner("/", st);
        return 1;
    }
    /* `done` is the walked part without links ("" for the root); `rest` from
     * `at` on is what is left to walk. */
    std::string done;
    size_t at = 0;
    int links = 0;
    for (;;) {
        // Runs of slashes are skipped, so "//a///b" walks the same entries as "/a/b".
        at = rest.find_first_not_of('/', at);
        if (at == std::string::npos) break;
        size_t end = rest.find('/', at);
        if (end == std::string::npos) end = rest.size();
        const std::string name = rest.substr(at, end - at);
        at = end;
        if (name == ".") continue;
        if (name == "..") {
            // ".." drops the last entry from `done`: "/a/b" becomes "/a", and "/a" becomes "" (the
            // root), where it then stays.
            if (!done.empty()) done.erase(done.rfind('/'));
            continue;
        }
        const std::string entry = done + "/" + name;
        // lstat is used so that a link itself is inspected and owner-checked before it is
        // followed.
        if (lstat(entry.c_str(), &st) != 0) return -1;
        if (!owned_by_trusted(st, self)) {
            why = other_owner(entry, st);
            return 1;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) {
                errno = ELOOP;
                return -1;
            }
            char target[PATH_MAX];
            const ssize_t n = readlink(entry.c_str(), target, sizeof(target) - 1);
            if (n <= 0) return -1;
            // The target is put in front of what is left. For example, link "/a/l" pointing to "x"
            // with "/y" left gives "x//y", walked from `done` "/a", so a relative target resolves
            // in the link's own directory.
            rest = std::string(target, static_cast<size_t>(n)) + "/" + rest.substr(at);
            at = 0;
            if (target[0] == '/') done.clear();
            continue;
        }
        // The entry is the last one when only slashes remain after it.
        const bool last = rest.find_first_not_of('/', at) == std::string::npos;
        if (S_ISDIR(st.st_mode)) {
            if (!dir_closed_to_others(st, self)) {
                why = open_to_others(entry);
                return 1;
            }
        } else if (!last) {
            errno = ENOTDIR;
            return -1;
        } else if (!S_ISREG(st.st_mode)) {
            why = entry + " is not a regular file";
            return 1;
        } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
            why = open_to_others(entry);
            return 1;
        }
        done = entry;
    }
    resolved = done.empty() ? "/" : done;
    return 0;
}
