// One password check (crypto_pwhash_str_verify at the board's cost) timed
// in rounds; prints the median and quartiles in milliseconds.
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "system/auth.h"

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 15;
    if (sodium_init() < 0 || rounds < 1)
        return 1;
    char hash[crypto_pwhash_STRBYTES];
    const char pw[] = "correct horse 42";
    if (crypto_pwhash_str(hash, pw, sizeof(pw) - 1, AUTH_PWHASH_OPSLIMIT, AUTH_PWHASH_MEMLIMIT) !=
        0)
        return 1;
    std::vector<double> ms;
    for (int i = 0; i < rounds; i++) {
        auto t0 = std::chrono::steady_clock::now();
        int r = crypto_pwhash_str_verify(hash, pw, sizeof(pw) - 1);
        auto t1 = std::chrono::steady_clock::now();
        if (r != 0)
            return 1;
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    printf("%zu %.1f %.1f %.1f\n", ms.size(), ms[ms.size() / 4], ms[ms.size() / 2],
           ms[ms.size() * 3 / 4]);
    return 0;
}
