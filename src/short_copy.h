// Copies of the short strings that every message carries (its id, its id
// key, its method), made without a call: the reader and the request loop
// copy several for each line, and a call to memcpy costs more than they do.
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

