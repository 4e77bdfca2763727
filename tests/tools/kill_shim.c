/* Kills a program with SIGKILL just before its Nth file write, sync or rename, so that the tests can
 * show what a writer leaves behind when the process dies at any point of a write.
 *
 *   LD_PRELOAD=libkill_shim.so KARVO_KILL_PROGRAM=karvo KARVO_KILL_AT=N KARVO_KILL_COUNT=FILE karvo ...
 *
 * Counted calls: write, pwrite, writev, pwritev and copy_file_range into a regular file; fsync and
 * fdatasync of a file or folder; rename, renameat and renameat2; link and linkat. Writes to pipes,
 * terminals and sockets (log lines, a child's input) are not file writes and are not counted.
 *
 * KARVO_KILL_NO_EXCHANGE=1 makes the armed program's file system one that cannot exchange two names
 * (NFS, CIFS, 9p): each renameat2 with RENAME_EXCHANGE is counted and fails with EINVAL, changing
 * nothing. KARVO_KILL_NO_NOREPLACE=1 makes it one that takes neither RENAME_NOREPLACE nor hard links
 * (vfat, exFAT, some FUSE file systems): such a renameat2 fails with EINVAL, link and linkat with EPERM.
 *
 * Only the program whose executable's base name is KARVO_KILL_PROGRAM (default "karvo") is armed: a
 * wrapper that starts it (the sandbox script, unshare) passes the variables on untouched. The armed
 * process removes LD_PRELOAD from its environment at start, so the programs it runs are not counted.
 * KARVO_KILL_AT unset or 0 kills nothing; KARVO_KILL_COUNT, when set, receives the number of counted
 * calls at exit, the number of points at which a run can be killed. KARVO_KILL_SIGNAL=TERM sends
 * SIGTERM instead, and the thread that made the call waits there for the run's own end, so that
 * what the signal's cleanup leaves is all there is. KARVO_KILL_SIGNAL=INT-GO or TERM-GO sends SIGINT
 * or SIGTERM and lets the call go on, as a Ctrl-C or a stop arrives while the run works: what the
 * run does with the signal it holds off is then its own (the TERM mode, which holds the calling
 * thread, would hold work the signal's cleanup waits for, a restore's). KARVO_KILL_SIGNAL=STOP-GO
 * stops the process with SIGSTOP there, and the call goes on once a SIGCONT continues it: the test
 * changes what it likes while the run stands still at a known point. KARVO_KILL_PID, when set,
 * names a file that receives the armed process's pid (one line) just before the signal is sent, so
 * that a test finds the process itself, whatever wrappers started it.
 *
 * KARVO_KILL_AFTER_MKDIR=N kills with SIGKILL just after the Nth mkdir or mkdirat has made its folder
 * (those are not counted above): what a maker of folders leaves when it dies between the folder and
 * what it puts in it first.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "shim_program.h"

static int armed;
static long kill_at;
static int kill_signal = SIGKILL;
static int go_on;
static int no_exchange;
static int no_noreplace;
static atomic_long calls;
static char count_file[4096];
static char pid_file[4096];
static long kill_after_mkdir;
static atomic_long mkdirs;

/* Writes the number `value` and a line feed to `file`, when named. */
static void write_number(const char* file, long value) {
    if (file[0] == '\0') return;
    char text[32];
    int len = snprintf(text, sizeof text, "%ld\n", value);
    /* Raw system calls: the shim's own writes are not the program's. */
    int fd = (int)syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    syscall(SYS_write, fd, text, (size_t)len);
    syscall(SYS_close, fd);
}

static void write_count(void) { write_number(count_file, atomic_load(&calls)); }

__attribute__((constructor)) static void kill_shim_start(void) {
    const char* program = getenv("KARVO_KILL_PROGRAM");
    if (program == NULL || *program == '\0') program = "karvo";
    if (!shim_runs_program(program)) return;

    armed = 1;
    const char* at = getenv("KARVO_KILL_AT");
    kill_at = at ? atol(at) : 0;
    const char* sig = getenv("KARVO_KILL_SIGNAL");
    if (sig != NULL && strcmp(sig, "TERM") == 0) kill_signal = SIGTERM;
    if (sig != NULL && (strcmp(sig, "INT-GO") == 0 || strcmp(sig, "TERM-GO") == 0)) {
        kill_signal = sig[0] == 'I' ? SIGINT : SIGTERM;
        go_on = 1;
    }
    if (sig != NULL && strcmp(sig, "STOP-GO") == 0) {
        kill_signal = SIGSTOP;
        go_on = 1;
    }
    const char* exchange = getenv("KARVO_KILL_NO_EXCHANGE");
    no_exchange = exchange != NULL && strcmp(exchange, "1") == 0;
    const char* noreplace = getenv("KARVO_KILL_NO_NOREPLACE");
    no_noreplace = noreplace != NULL && strcmp(noreplace, "1") == 0;
    const char* after_mkdir = getenv("KARVO_KILL_AFTER_MKDIR");
    kill_after_mkdir = after_mkdir ? atol(after_mkdir) : 0;
    const char* count = getenv("KARVO_KILL_COUNT");
    if (count != NULL && strlen(count) < sizeof count_file) strcpy(count_file, count);
    const char* pid = getenv("KARVO_KILL_PID");
    if (pid != NULL && strlen(pid) < sizeof pid_file) strcpy(pid_file, pid);
    unsetenv("LD_PRELOAD");
    atexit(write_count);
}

/* Counts one call and dies before it is made when it is the chosen one. */
static void count_call(void) {
    if (!armed) return;
    long n = atomic_fetch_add(&calls, 1) + 1;
    if (kill_at > 0 && n == kill_at) {
        write_count();
        write_number(pid_file, syscall(SYS_getpid));
        syscall(SYS_kill, syscall(SYS_getpid), kill_signal);
        if (go_on) return;
        for (;;) pause();
    }
}

static int is_file(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void* buf, size_t count) {
    if (is_file(fd)) count_call();
    return NEXT(write)(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    if (is_file(fd)) count_call();
    return NEXT(pwrite)(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
    if (is_file(fd)) count_call();
    return NEXT(pwrite64)(fd, buf, count, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
    if (is_file(fd)) count_call();
    return NEXT(writev)(fd, iov, iovcnt);
}

ssize_t pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
    if (is_file(fd)) count_call();
    return NEXT(pwritev)(fd, iov, iovcnt, offset);
}

ssize_t copy_file_range(int in, off_t* in_off, int out, off_t* out_off, size_t len, unsigned int flags) {
    if (is_file(out)) count_call();
    return NEXT(copy_file_range)(in, in_off, out, out_off, len, flags);
}

int fsync(int fd) {
    count_call();
    return NEXT(fsync)(fd);
}

int fdatasync(int fd) {
    count_call();
    return NEXT(fdatasync)(fd);
}

/* The folder is made: dies now when it is the chosen one. */
static int made_folder(int result) {
    if (armed && result == 0 && kill_after_mkdir > 0 && atomic_fetch_add(&mkdirs, 1) + 1 == kill_after_mkdir)
        syscall(SYS_kill, syscall(SYS_getpid), SIGKILL);
    return result;
}

int mkdir(const char* path, mode_t mode) { return made_folder(NEXT(mkdir)(path, mode)); }

int mkdirat(int dir, const char* path, mode_t mode) { return made_folder(NEXT(mkdirat)(dir, path, mode)); }

int rename(const char* from, const char* to) {
    count_call();
    return NEXT(rename)(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    count_call();
    return NEXT(renameat)(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    count_call();
    if (armed && ((no_exchange && (flags & RENAME_EXCHANGE) != 0) ||
                  (no_noreplace && (flags & RENAME_NOREPLACE) != 0))) {
        errno = EINVAL;
        return -1;
    }
    return NEXT(renameat2)(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
    count_call();
    if (armed && no_noreplace) {
        errno = EPERM;
        return -1;
    }
    return NEXT(link)(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    count_call();
    if (armed && no_noreplace) {
        errno = EPERM;
        return -1;
    }
    return NEXT(linkat)(from_dir, from, to_dir, to, flags);
}
