/*
 * Keeps the settings given at run time and merges them over the process's environment when a
 * service's environment is built. setServiceSetting() checks and stores them, and
 * serviceEnvironment() returns a fresh list of "name=value" strings. Both hold gSettingsLock while
 * they use the map.
 */
#include "remote/ServiceSettings.h"

#include <string.h>

#include <map>
#include <mutex>
#include <new>

extern char** environ;

namespace android {
namespace transcoder_client {

namespace {

constexpr const char* kSettingPrefix = "OKU_TRANSCODER_";
constexpr size_t kMaxValueBytes = 256;

std::mutex gSettingsLock;
// name -> value; never destroyed, as a service may start while the process ends.
std::map<std::string, std::string>& settings() {
    static auto* const kSettings = new std::map<std::string, std::string>;
    return *kSettings;
}

// The prefix alone is refused, as are lower-case letters. Barring '=' keeps the name whole when an
// entry is split at its first '='.
bool isSettingName(const char* name) {
    if (strncmp(name, kSettingPrefix, strlen(kSettingPrefix)) != 0 || name[strlen(kSettingPrefix)] == '\0') return false;
    for (const char* c = name; *c != '\0'; ++c) {
        if (!((*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_')) return false;
    }
    return true;
}

}  // namespace

bool setServiceSetting(const char* name, const char* value) {
    if (name == nullptr || !isSettingName(name) || (value != nullptr && strlen(value) > kMaxValueBytes)) return false;
    try {
        std::lock_guard<std::mutex> guard(gSettingsLock);
        if (value == nullptr) {
            settings().erase(name);
        } else {
            settings()[name] = value;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

std::vector<std::string> serviceEnvironment() {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> guard(gSettingsLock);
    const std::map<std::string, std::string>& given = settings();
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* eq = strchr(*entry, '=');
        // The whole name is compared, so a setting removes its own entry and not one that merely
        // starts alike. Entries without '=' are kept as they are.
        if (eq != nullptr && given.count(std::string(*entry, static_cast<size_t>(eq - *entry))) != 0) continue;
        out.emplace_back(*entry);
    }
    for (const auto& setting : given) out.push_back(setting.first + "=" + setting.second);
    return out;
}

}  // namespace transcoder_client
}  // namespace android
