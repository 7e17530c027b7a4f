// File helpers that the snapshot and the start-up restore share: system
// calls retried when a signal interrupts them.
//
// Threading: safe from any thread (and in a forked child); each works only
// on what it is given.
#ifndef BRINDLED_APP_FILE_IO_H_
#define BRINDLED_APP_FILE_IO_H_

#include <sys/types.h>

#include <cstddef>
#include <string>

// open(2) with O_CLOEXEC added; -1 on failure.
int OpenRetrying(const char* path, int flags, mode_t mode = 0);

// Writes all length bytes; false on an error or a write that takes none.
bool WriteAll(int fd, const char* bytes, size_t length);

// Makes renames, creations and removals in the directory durable (best
// effort: a directory that cannot be opened is left as it is).
void SyncDirectory(const std::string& path);

#endif  // BRINDLED_APP_FILE_IO_H_
