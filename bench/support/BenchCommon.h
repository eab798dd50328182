#ifndef OKU_BENCH_COMMON_H
#define OKU_BENCH_COMMON_H

// What every benchmark binary shares: a silent log, a scratch folder on the
// file system under test, the bytes written, and a reporter that keeps the
// runs so that main can print ratios measured in the same process.

#include <stdint.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace oku_bench {

// The session logs every call; the benchmarks measure the work around the
// log, so nothing is printed and each line is refused at the priority test.
void silenceLog();

// A folder of its own under $OKU_BENCH_DIR (else /tmp), removed with its
// files at exit.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    std::string path(const std::string& name) const { return mPath + "/" + name; }
    const std::string& path() const { return mPath; }
    // The type of the file system that holds it ("tmpfs", "ext4", ...), from
    // the mount table.
    std::string fileSystem() const;

private:
    std::string mPath;
};

// The same bytes for every writer: buffer `index` of the pool.
void fillPattern(void* data, size_t length, int index);

// Keeps every run it prints.
class KeepingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override;

    // The median over repetitions of `counter` ("real_time" for the time per
    // iteration) of the benchmark named `name`; with one repetition, its
    // value. NaN when there is no such run.
    double median(const std::string& name, const std::string& counter) const;
    // The smallest value over the repetitions (aggregates left out).
    double minimum(const std::string& name, const std::string& counter) const;

private:
    std::vector<Run> mRuns;
};

// A results table row, printed to stdout between the markers that run.sh
// collects.
struct Row {
    std::string measure;
    std::string value;
    std::string goal;
    std::string verdict;
};
void printRows(const std::string& title, const std::vector<Row>& rows);
std::string fixed(double value, int decimals);
// "met"/"MISSED" for value >= goal (atLeast) or value <= goal.
std::string verdict(double value, double goal, bool atLeast);

// The main of every benchmark binary: a quiet log, a scratch folder (in
// *dir while the run lasts), the binary's benchmarks, then its summary.
int benchmarkMain(int argc, char** argv, ScratchDir*& dir, void (*registerAll)(),
                  void (*printSummary)(const KeepingReporter&));

}  // namespace oku_bench

#endif
