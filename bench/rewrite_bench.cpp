// Times the playlist rewrite: reads a playlist, rewrites it REPS times against BASE, prints
// the median milliseconds of one rewrite and writes the rewritten text to OUT once.
//   qvx_rewrite_bench PLAYLIST BASE REPS OUT
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/settings.h"
#include "media/hls_rewrite.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PLAYLIST BASE REPS OUT\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string playlist = text.str();
    const std::string base = argv[2];
    const int reps = std::max(1, std::atoi(argv[3]));

    std::vector<double> ms;
    std::string out;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        out = qvx::rewrite_hls(playlist, base, qvx::DEFAULT_PORT);
        const auto t1 = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::ofstream(argv[4], std::ios::binary) << out;
    std::printf("%.3f\n", ms[ms.size() / 2]);
    return 0;
}
