// The one large block kept warm after a long line: the block a buffer gives
// back when that line is done with is kept for a while, so that the next
// long line, on whichever side (standard input's buffer on the main thread,
// a reader's bytes, a writer's chunk), takes it with its pages already in
// memory instead of faulting in fresh memory and giving it back again.
//
// Bounds: at most one block, of at most warmBlockLimit bytes, kept for at
// most warmBlockTime after it was given back, after which a thread of this
// file's own frees it, however idle the rest of the helper is.
//
// Lock order: this file's mutex is taken last and alone. It is never held
// together with `lock` or `output` (no caller holds them here), nor across
// I/O or any other wait; a block is freed only after it is let go.
#pragma once

#include <chrono>
#include <cstddef>

// The largest block kept: that of a line up to 64 MiB, whose buffer doubles
// to 128 MiB on its way. A block for a longer line is freed as before.
inline constexpr size_t warmBlockLimit = size_t(128) << 20;
// How long a block is kept after it was given back.
inline constexpr std::chrono::milliseconds warmBlockTime{1000};

// A block from malloc and its size.
struct WarmBlock {
    char* data = nullptr;
    size_t capacity = 0;
};

// Takes the block kept warm when it has at least `capacity` bytes; an empty
// WarmBlock when none does. The block is then the caller's, to free.
WarmBlock takeWarmBlock(size_t capacity);
// Keeps `block` (from malloc, now this file's) warm for the next taker, or
// frees it: when it is larger than warmBlockLimit, when a larger one is kept
// already, or when the thread that would free it later cannot be started.
void keepWarm(WarmBlock block);
// The size of the block kept warm now, 0 when none.
size_t warmBlockSize();
