/* Whether the process a preloaded shim is in runs the program `name`: the base name of its
 * executable. A shim arms itself in that program only, so that the wrappers which start it (the
 * sandbox script, unshare, sudo's stand-in) pass the preload on untouched. */
#pragma once

#include <string.h>
#include <unistd.h>

static inline int shim_runs_program(const char* name) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return 0;
    exe[n] = '\0';
    const char* base = strrchr(exe, '/');
    base = base ? base + 1 : exe;
    return strcmp(base, name) == 0;
}
