// Interposes the C allocator of one benchmark program, so that it can count heap
// allocations: every malloc, calloc and realloc of the process (operator new
// included) first calls CountAllocation(), which the program defines. Include it
// in one source file of the program only.
#pragma once

#include <cstddef>

void CountAllocation();

extern "C" {
// glibc's own entry points, which the interposed ones hand on to.
// NOLINTBEGIN(bugprone-reserved-identifier)
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
// NOLINTEND(bugprone-reserved-identifier)
void *malloc(size_t size) {
    CountAllocation();
    return __libc_malloc(size);
}
void *calloc(size_t n, size_t size) {
    CountAllocation();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t size) {
    CountAllocation();
    return __libc_realloc(p, size);
}
}
