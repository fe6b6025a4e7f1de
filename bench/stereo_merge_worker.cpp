// Our side of stereo_merge_bench as a whole process: merges MIC and SYSTEM into a stereo OUTPUT
// with merge_stereo_wav, the same work as `sox -M MIC SYSTEM OUTPUT`.
#include "desktop/recording/stereo_merge.h"

#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: stereo_merge_worker MIC SYSTEM OUTPUT\n";
        return 2;
    }
    auto merged = zarn::desktop::recording::merge_stereo_wav(argv[1], argv[2], argv[3]);
    if (!merged) {
        std::cerr << "stereo_merge_worker: " << merged.error() << "\n";
        return 1;
    }
    return 0;
}
