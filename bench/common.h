/* SPDX-License-Identifier: Apache-2.0 */
/*
 * What the benchmark's programs share, in C and C++ alike: the clock, and
 * the bytes they write, so that no device (nor the disk under it) sees
 * easier data from one than from another.
 */
#ifndef VARNEL_BENCH_COMMON_H
#define VARNEL_BENCH_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

/* Seconds on a clock that no change of the wall clock can move. */
static inline double bench_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* Pseudo-random bytes, so that nothing on the way to the disk can compress
 * them or find them to be zeros; a run with a seed of its own changes every
 * block that the run before it wrote. */
static inline void bench_fill_pattern(uint8_t *data, size_t length, uint64_t seed)
{
    uint64_t x = (0x9e3779b97f4a7c15u ^ (seed * 0xbf58476d1ce4e5b9u)) | 1;
    for (size_t i = 0; i < length; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        data[i] = (uint8_t)(x >> 56);
    }
}

#endif
