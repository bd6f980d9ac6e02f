// The hash of the waiting table's id keys: SipHash-1-3 under a secret key
// that each process draws at random at start-up. Ids come from the
// assistant and are echoed from the application, so they could be chosen to
// collide in an unkeyed hash and make every lookup walk one long chain; with
// a secret key per process they cannot be.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// IdKeyHash's starting state, made from the secret key (drawIdHashKey).
// Constant; start-up.
extern uint64_t idHashStart[4];

// Draws a new random key into idHashStart. Start-up only, before any table is used.
void drawIdHashKey();

// Hashes an id key (as Message::idKey) under idHashStart.
struct IdKeyHash {
    static uint64_t rotate(uint64_t x, int bits) { return x << bits | x >> (64 - bits); }
    static void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3)
    {
        v0 += v1, v1 = rotate(v1, 13), v1 ^= v0, v0 = rotate(v0, 32);
        v2 += v3, v3 = rotate(v3, 16), v3 ^= v2;
        v0 += v3, v3 = rotate(v3, 21), v3 ^= v0;
        v2 += v1, v1 = rotate(v1, 17), v1 ^= v2, v2 = rotate(v2, 32);
    }
    size_t operator()(std::string_view key) const
    {
        // Every key is {"id":<id>}: only the id is hashed, which saves a
        // round for the short ids most clients use.
        size_t from = key.size() >= 7 ? 6 : 0;
        size_t size = key.size() >= 7 ? key.size() - 7 : key.size();
        const char* id = key.data() + from;
        uint64_t v0 = idHashStart[0], v1 = idHashStart[1], v2 = idHashStart[2], v3 = idHashStart[3];
        size_t at = 0;
        for (; at + 8 <= size; at += 8) {
            uint64_t word;
            memcpy(&word, id + at, 8);
            v3 ^= word;
            round(v0, v1, v2, v3);
            v0 ^= word;
        }
        // The last bytes, little-endian. Where eight bytes end with them
        // inside the key (the prefix lies before a short id), they are
        // loaded at once and shifted: a byte loop or a call to memcpy would
        // cost more than the rest of the hash.
        uint64_t last = uint64_t(size) << 56;
        size_t left = size - at;
        if (left > 0 && from + size >= 8) {
            uint64_t word;
            memcpy(&word, id + size - 8, 8);
            last |= word >> (64 - 8 * left);
        } else {
            for (size_t i = left; i > 0; i--) last |= uint64_t(uint8_t(id[at + i - 1])) << (8 * (i - 1));
        }
        v3 ^= last;
        round(v0, v1, v2, v3);
        v0 ^= last;
        v2 ^= 0xff;
        round(v0, v1, v2, v3);
        round(v0, v1, v2, v3);
        round(v0, v1, v2, v3);
        return size_t(v0 ^ v1 ^ v2 ^ v3);
    }
    size_t operator()(const std::string& key) const { return (*this)(std::string_view(key)); }
};
