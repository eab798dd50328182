/*
 * Supplies scratch folders, predictable file contents and views of what the process holds open.
 * The descriptor functions list /proc/self/fd, and since listing it opens a descriptor too, each
 * leaves that one out. To find what some work opened, take openFiles() before it and pass the
 * result to openedSince() afterwards. Failures show as empty results, false or -1, not as
 * exceptions of their own.
 */
#include "TestFiles.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace oku_test {

namespace {

// Works depth first, because rmdir() removes only an empty folder.
void removeTree(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d != nullptr) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = path + "/" + name;
            struct stat st;
            // lstat() does not follow links, so a symbolic link to a folder is unlinked itself and
            // nothing outside the tree is deleted.
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                // A test may have taken permissions away from a folder; without owner access it
                // could not be listed or emptied.
                chmod(child.c_str(), 0700);
                removeTree(child);
            } else {
                unlink(child.c_str());
            }
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

}  // namespace

ScratchDir::ScratchDir() {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base != nullptr ? base : "/tmp") + "/oku-test-XXXXXX";
    // mkdtemp() replaces the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) mPath = buf.data();
}

ScratchDir::~ScratchDir() {
    // An empty path means that no folder was made. Setting OKU_KEEP_SCRATCH to any value, even an
    // empty one, keeps the folder for inspection.
    if (!mPath.empty() && getenv("OKU_KEEP_SCRATCH") == nullptr) removeTree(mPath);
}

// A file that cannot be opened gives an empty vector, just as an empty file does; fileExists()
// tells them apart.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> listFiles(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        const std::string path = dir + "/" + e->d_name;
        struct stat st;
        // Links to plain files are listed too, since stat() follows them. The order is whatever
        // readdir() gives.
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(path);
    }
    closedir(d);
    return out;
}

std::vector<uint8_t> pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> out(length);
    // The last term keeps the pattern from repeating every 256 bytes: with seed 1, byte 0 is 31
    // and byte 256 is 31 + 1792 + 1 = 1824, which is stored as 32.
    for (size_t i = 0; i < length; i++) out[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
    return out;
}

std::vector<uint8_t> markerFill(int32_t status) {
    std::vector<uint8_t> packet(188, 0xFF);
    const uint8_t head[] = {0x47, 0x1F, 0xFF, 0x10, 0x54, 0x43, 0x01, 0x00};
    for (size_t i = 0; i < sizeof(head); i++) packet[i] = head[i];
    const uint32_t s = static_cast<uint32_t>(status);
    // Lowest byte first: status 258 (0x0102) is stored as 02 01 00 00, and -1 as four FF bytes.
    for (int i = 0; i < 4; i++) packet[8 + i] = static_cast<uint8_t>(s >> (8 * i));
    std::vector<uint8_t> fill;
    // The same packet 543 times, 543 * 188 = 102084 bytes in all.
    for (int i = 0; i < 543; i++) fill.insert(fill.end(), packet.begin(), packet.end());
    return fill;
}

int openDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

std::set<OpenFile> openFiles() {
    std::set<OpenFile> files;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return files;
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        struct stat st;
        char target[512] = "";
        // readlink() adds no terminating null, so the string is built from the returned length.
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        // Closed meanwhile by another thread: not open any more.
        if (n <= 0 || stat(link.c_str(), &st) != 0) continue;
        files.insert({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), std::string(target, n)});
    }
    closedir(d);
    return files;
}

std::set<OpenFile> openedSince(const std::set<OpenFile>& before, const std::string& dir) {
    std::set<OpenFile> opened;
    for (const OpenFile& f : openFiles()) {
        // rfind() from position 0 is a prefix test. The added slash keeps a folder such as /tmp/a
        // from claiming /tmp/ab/x.
        const bool ours = f.target.rfind("socket:", 0) == 0 || f.target.rfind("/memfd:", 0) == 0 ||
                          f.target.rfind(dir + "/", 0) == 0;
        // Matching goes by device and inode, so a file already open before does not count when it
        // is opened again.
        if (ours && before.count(f) == 0) opened.insert(f);
    }
    return opened;
}

std::string descriptorList() {
    std::string list;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return list;
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
        char target[512] = "";
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        // An entry whose link cannot be read is still listed, with a question mark, whereas
        // openFiles() drops it.
        list += std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, n) : "?") + "\n";
    }
    closedir(d);
    return list;
}

}  // namespace oku_test
