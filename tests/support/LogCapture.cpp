/*
 * Routes Android log output into a list in memory that tests can query. The callback set by
 * install() appends matching messages under gLock, and the queries work on a copy from lines(), so
 * they compare text without holding up threads that are logging.
 */
#include "LogCapture.h"

#include <string.h>

#include <algorithm>
#include <mutex>

#include <android/log.h>

namespace oku_test {

namespace {

std::mutex gLock;
std::vector<Line>* gLines = new std::vector<Line>;  // outlives static destruction

void capture(const struct __android_logger_data* data, const char* message) {
    // The null check comes first because strcmp() cannot take a null tag.
    if (data->tag == nullptr || strcmp(data->tag, "OKU-JNI") != 0) return;
    std::lock_guard<std::mutex> guard(gLock);
    gLines->push_back({data->priority, message});
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Line& line) {
    return os << "{" << line.priority << ", \"" << line.text << "\"}";
}

void LogCapture::install() {
    __android_log_set_logger(&capture);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> guard(gLock);
    gLines->clear();
}

std::vector<Line> LogCapture::lines() {
    std::lock_guard<std::mutex> guard(gLock);
    return *gLines;
}

std::vector<std::string> LogCapture::texts() {
    std::vector<std::string> out;
    for (const Line& l : lines()) out.push_back(l.text);
    return out;
}

bool LogCapture::contains(const Line& line) {
    // One copy is kept for the whole search: each call to lines() returns a new vector, and
    // iterators from two of them cannot be compared.
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
}

size_t LogCapture::count(const std::string& text) {
    size_t n = 0;
    // An equal text adds 1, whatever its priority.
    for (const Line& l : lines()) n += l.text == text;
    return n;
}

std::vector<Line> LogCapture::linesFrom(const Line& from) {
    const auto all = lines();
    auto it = std::find(all.begin(), all.end(), from);
    return std::vector<Line>(it, all.end());
}

}  // namespace oku_test
