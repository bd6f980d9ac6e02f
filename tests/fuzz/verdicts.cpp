// Prints, for each file named on the command line, whether parseMessage
// accepts its bytes as a message and what the fuzz target's reference reader
// says: "<accept|refuse>\t<accept|refuse|deep>\t<path>". replay.py checks
// both against Python's json module.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "json.h"
#include "reference.h"

int main(int argc, char** argv)
{
    for (int k = 1; k < argc; k++) {
        std::ifstream file(argv[k], std::ios::binary);
        if (!file) {
            fprintf(stderr, "cannot read %s\n", argv[k]);
            return 2;
        }
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        reference::Expected expected = reference::read(bytes);
        printf("%s\t%s\t%s\n", parseMessage(bytes) ? "accept" : "refuse",
               expected.tooDeep ? "deep" : expected.valid ? "accept" : "refuse", argv[k]);
    }
    return 0;
}
