/* Stops the wall clock of a program at one second, so that the tests can show what runs of one
 * second do (three imports that each keep what they replace under one stamp), which no machine is
 * fast enough to promise.
 *
 *   LD_PRELOAD=libfixed_clock.so KARVO_FIXED_CLOCK=SECONDS karvo ...
 *
 * Only the program whose executable's base name is karvo is armed: its CLOCK_REALTIME (and the
 * coarse one), gettimeofday and time say SECONDS since the epoch, with no fraction; every other
 * clock runs as ever, so that waits and limits keep their length. The armed process removes
 * LD_PRELOAD from its environment at start, so the programs it runs see the real clock.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#include "shim_program.h"

static int armed;
static time_t fixed;

__attribute__((constructor)) static void fixed_clock_start(void) {
    const char* at = getenv("KARVO_FIXED_CLOCK");
    if (at == NULL || !shim_runs_program("karvo")) return;
    fixed = (time_t)atoll(at);
    armed = 1;
    unsetenv("LD_PRELOAD");
}

int clock_gettime(clockid_t clock, struct timespec* tp) {
    if (armed && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
        tp->tv_sec = fixed;
        tp->tv_nsec = 0;
        return 0;
    }
    static int (*real)(clockid_t, struct timespec*);
    if (real == NULL) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    return real(clock, tp);
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
    if (armed) {
        tv->tv_sec = fixed;
        tv->tv_usec = 0;
        return 0;
    }
    static int (*real)(struct timeval*, void*);
    if (real == NULL) real = (int (*)(struct timeval*, void*))dlsym(RTLD_NEXT, "gettimeofday");
    return real(tv, tz);
}

time_t time(time_t* t) {
    if (!armed) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        if (t != NULL) *t = now.tv_sec;
        return now.tv_sec;
    }
    if (t != NULL) *t = fixed;
    return fixed;
}
