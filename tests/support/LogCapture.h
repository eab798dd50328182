#ifndef OKU_TEST_LOG_CAPTURE_H
#define OKU_TEST_LOG_CAPTURE_H

#include <ostream>
#include <string>
#include <vector>

namespace oku_test {

struct Line {
    int priority;
    std::string text;
    bool operator==(const Line& o) const { return priority == o.priority && text == o.text; }
};
std::ostream& operator<<(std::ostream& os, const Line& line);

constexpr int V = 2;  // ANDROID_LOG_VERBOSE
constexpr int W = 5;  // ANDROID_LOG_WARN
constexpr int E = 6;  // ANDROID_LOG_ERROR

// Captures every line logged under the library's tag, from any thread.
class LogCapture {
public:
    static void install();  // idempotent; sets the logger and verbose priority
    static void clear();
    static std::vector<Line> lines();
    static std::vector<std::string> texts();
    static bool contains(const Line& line);
    static size_t count(const std::string& text);
    // Lines from the first one equal to `from` on (empty when none).
    static std::vector<Line> linesFrom(const Line& from);
    // Lines that are not polls or JNI entries, for comparing sequences.
};

}  // namespace oku_test

#endif
