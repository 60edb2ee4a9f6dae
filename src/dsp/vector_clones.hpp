#pragma once

// A loop that vectorises runs on the widest vectors the processor has: the
// compiler builds the function twice, for AVX2 and for the baseline, and
// the loader picks one once. Both give the same results, bit for bit, as
// long as the function's arithmetic is integer or element by element in
// floating point (AVX2 brings no fused multiply-add, and no sum is
// reordered without leave).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUORVEL_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUORVEL_VECTOR_CLONES
#endif
