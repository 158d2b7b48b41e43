/*
 * trusted_paths.h - whether users other than root (and the running user) can
 * change a file or a directory that the core relies on: the lock directories
 * and the plug-in libraries it loads.
 */
#ifndef TRUSTED_PATHS_H
#define TRUSTED_PATHS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

/* Whether the directory lets no user but root and `self` change its entries:
 * it is theirs, and closed to writes of its group and others unless it is
 * sticky (as /tmp: others may add entries there, but not rename or remove
 * those of root or `self`). */
bool dir_closed_to_others(const struct stat& st, uid_t self);

/* Walks `path` (absolute, or from the current directory) entry by entry,
 * following links as the kernel does, and checks that no user but root and
 * `self` could have placed or changed what it names: every directory crossed
 * passes dir_closed_to_others, every link and the file itself belong to root
 * or `self`, and the file is a regular file that its group and others cannot
 * write.
 * 0: `resolved` is the file's path without links, to be opened in place of
 * `path` (nothing on it can change under the caller). 1: refused; `why` names
 * the entry and what is wrong with it. -1 with errno: the path names nothing
 * (ENOENT, ENOTDIR, ELOOP and the like). */
int check_trusted_file(const char* path, uid_t self, std::string& resolved, std::string& why);

#endif
