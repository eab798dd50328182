/* What the device library must not call: each of these is missing from
 * bionic at API level 19. The symbols check's self-test fails unless it
 * reports every one of them in the library built from this file. */
#define _LARGEFILE64_SOURCE 1
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

long long rav27_plant(const char* path) {
    struct stat64 st;
    FILE* file = fopen(path, "rb");
    int fd = open64(path, O_RDONLY);
    if (stat64(path, &st) != 0 || fstat64(fd, &st) != 0 || file == NULL) return -1;
    if (fseeko64(file, 0, SEEK_END) != 0) return -1;
    return ftello64(file);
}
