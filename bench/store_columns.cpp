// What the page over a stored recording asks of the server: /columns of 4000
// columns and /figures, each timed over spans of every size from the whole
// store to 10 ms at random places, as the server answers them (parameters
// read, the summary level chosen, the JSON written).
//   store_columns FILE.qrec [TRIES]   default 15 a span
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "stored.hpp"

using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double number(const std::string &json, const std::string &name) {
    const std::size_t at = json.find("\"" + name + "\":");
    return at == std::string::npos ? NAN
                                   : std::strtod(json.c_str() + at + name.size() + 3, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: store_columns FILE.qrec [TRIES]\n");
        return 2;
    }
    const int tries = argc > 2 ? std::atoi(argv[2]) : 15;
    record::StoredRecording stored({argv[1]});
    const std::string description = stored.describe();
    const double whole = number(description, "duration_s");
    std::printf("%s: %.0f s of device time\n", argv[1], whole);
    std::printf("| span | /columns (4000) median | worst | /figures median | worst |\n");
    std::printf("|---|---|---|---|---|\n");
    std::mt19937_64 random(3);
    double worstColumns = 0, worstFigures = 0;
    std::vector<double> spans;
    for (double span = whole; span > 0.01; span /= 10) spans.push_back(span);
    spans.push_back(0.01);
    // Where the columns change how they are made: from the pairs up to 2^22
    // units, then from the summary levels, each 16 times the one below.
    for (int bits = 22; bits <= 30; bits += 4)
        for (const double f : {0.9, 1.1})
            if (std::ldexp(f, bits) * 1e-5 < whole) spans.push_back(std::ldexp(f, bits) * 1e-5);
    std::sort(spans.begin(), spans.end(), std::greater<>());
    for (const double span : spans) {
        std::vector<double> columns, figures;
        std::uniform_real_distribution<double> where(0, whole - span);
        for (int i = 0; i < tries; ++i) {
            const double a = span == whole ? 0 : where(random);
            const std::map<std::string, std::string> q = {{"start", std::to_string(a)},
                                                          {"end", std::to_string(a + span)},
                                                          {"columns", "4000"}};
            const record::Server::Parameters p =
                [&q](const char *name) -> std::optional<std::string_view> {
                const auto it = q.find(name);
                if (it == q.end()) return std::nullopt;
                return std::string_view(it->second);
            };
            auto t = Clock::now();
            const auto c = stored.columns(p);
            columns.push_back(ms(t));
            t = Clock::now();
            const auto f = stored.figures(p);
            figures.push_back(ms(t));
            if (c.status != 200 || f.status != 200) {
                std::fprintf(stderr, "refused: %s%s\n", c.body.c_str(), f.body.c_str());
                return 1;
            }
        }
        std::sort(columns.begin(), columns.end());
        std::sort(figures.begin(), figures.end());
        std::printf("| %.3g s | %.1f ms | %.1f ms | %.1f ms | %.1f ms |\n", span,
                    columns[columns.size() / 2], columns.back(), figures[figures.size() / 2],
                    figures.back());
        worstColumns = std::max(worstColumns, columns.back());
        worstFigures = std::max(worstFigures, figures.back());
    }
    std::printf("worst: /columns %.1f ms, /figures %.1f ms\n", worstColumns, worstFigures);
    return 0;
}
