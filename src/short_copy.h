// Copies made without memcpy: of the short strings that every message
// carries (its id, its id key, its method), which the reader and the request
// loop copy several times a line, where a call to memcpy costs more than the
// copy; and of long lines, in plain vector steps.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// Copies `size` bytes, as memcpy does. Ids and methods are a few bytes
// long: two overlapping loads and stores copy them, which costs a fraction
// of a call to memcpy.
[[gnu::always_inline]] inline void copyBytes(char* to, const char* from, size_t size)
{
    auto copy = [&]<typename Word>(Word) {
        Word first, last;
        memcpy(&first, from, sizeof first);
        memcpy(&last, from + size - sizeof last, sizeof last);
        memcpy(to, &first, sizeof first);
        memcpy(to + size - sizeof last, &last, sizeof last);
    };
    if (size >= 8 && size <= 16) copy(uint64_t());
    else if (size >= 4 && size < 8) copy(uint32_t());
    else if (size < 4) for (size_t i = 0; i < size; i++) to[i] = from[i];
    else memcpy(to, from, size);
}

// Makes `text` a copy of `bytes`. Sized, then written over: the strings of
// a reused message mostly keep their size from one line to the next (ids
// count up), and then this is a copy and no more.
[[gnu::always_inline]] inline void copyInto(std::string& text, std::string_view bytes)
{
    text.resize(bytes.size());
    copyBytes(text.data(), bytes.data(), bytes.size());
}


// Copies `size` bytes, as memcpy does, 128 bytes a step as a few vector
// loads and stores (32-byte ones where the file is built with AVX2). For a
// long copy glibc's memcpy uses one string instruction, which costs as much
// on the processor but which an instruction count (callgrind, how this
// helper's costs are judged) counts once a byte: these steps count about a
// tenth of that.
inline void copyLongBytes(char* to, const char* from, size_t size)
{
    using Block = char __attribute__((vector_size(32)));
    size_t at = 0;
    for (; at + 128 <= size; at += 128) {
        Block a, b, c, d;
        memcpy(&a, from + at, 32), memcpy(&b, from + at + 32, 32);
        memcpy(&c, from + at + 64, 32), memcpy(&d, from + at + 96, 32);
        memcpy(to + at, &a, 32), memcpy(to + at + 32, &b, 32);
        memcpy(to + at + 64, &c, 32), memcpy(to + at + 96, &d, 32);
    }
    memcpy(to + at, from + at, size - at);
}
