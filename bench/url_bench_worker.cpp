// Our side of url_bench as a whole process: reads one URL per line, parses each, and writes
// "href<TAB>origin" or "FAIL" per line, exactly as url_bench_peer.js does with Node's URL.
#include "common/url/url.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: url_bench_worker INPUT OUTPUT\n";
        return 2;
    }
    std::ifstream input(argv[1], std::ios::binary);
    if (!input) {
        std::cerr << "url_bench_worker: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::stringstream content;
    content << input.rdbuf();
    std::string const text = content.str();

    std::string out;
    out.reserve(text.size() * 2);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        auto const url = zarn::common::url::parse_url(std::string_view(text).substr(start, end - start));
        if (url) {
            out += url->href();
            out += '\t';
            out += url->origin();
        } else {
            out += "FAIL";
        }
        out += '\n';
        start = end + 1;
    }
    std::ofstream output(argv[2], std::ios::binary | std::ios::trunc);
    output << out;
    return output.good() ? 0 : 1;
}
