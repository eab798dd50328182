#ifndef OKU_TEST_FILES_H
#define OKU_TEST_FILES_H

#include <stdint.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace oku_test {

// A folder of its own for one test, removed with everything in it.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    std::string path(const std::string& name) const { return mPath + "/" + name; }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

std::vector<uint8_t> readFile(const std::string& path);
bool fileExists(const std::string& path);
// The paths of the plain files in a folder.
std::vector<std::string> listFiles(const std::string& dir);
// Bytes that differ from buffer to buffer, so that order shows.
std::vector<uint8_t> pattern(size_t length, uint8_t seed);
// The marker fill's bytes for a status code.
std::vector<uint8_t> markerFill(int32_t status);
// Descriptors open in this process.
int openDescriptors();
// Each open descriptor and what it names, a line each (for failure messages).
std::string descriptorList();

// A file this process holds open, told apart as the kernel does (a socket,
// a memory file and a path alike), whatever descriptors refer to it.
struct OpenFile {
    uint64_t device;
    uint64_t inode;
    std::string target;  // what /proc names it: a path, "socket:[N]", "/memfd:NAME (deleted)"
    bool operator<(const OpenFile& o) const { return std::tie(device, inode) < std::tie(o.device, o.inode); }
};
std::set<OpenFile> openFiles();
// The files sessions and their clients opened since `before`: the clients'
// sockets, the pools' memory files, what lies in `dir`. Other threads of
// the process open and close files of their own meanwhile (an earlier
// test's ending still going, the race checker reading /proc and the
// libraries as it reports), so a count of every descriptor in the process
// says nothing of a session's.
std::set<OpenFile> openedSince(const std::set<OpenFile>& before, const std::string& dir);

}  // namespace oku_test

#endif
