// The secret key of the id hash (see id_hash.h), drawn once per process.
#include "id_hash.h"

#include <chrono>
#include <unistd.h>

#include "platform.h"

uint64_t idHashStart[4] = {};

void drawIdHashKey()
{
    uint64_t key[2];
    if (!randomBytes(key, sizeof key)) {
        // No entropy from the system (it always has some on the platforms
        // we know): the clocks and our process still differ from run to run.
        key[0] = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ uint64_t(getpid()) << 32;
        key[1] = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
    }
    // SipHash's initialisation, done once instead of at every hash.
    const uint64_t constants[4] = {0x736f6d6570736575ull, 0x646f72616e646f6dull, 0x6c7967656e657261ull,
                                   0x7465646279746573ull};
    for (int i = 0; i < 4; i++) idHashStart[i] = constants[i] ^ key[i % 2];
}
