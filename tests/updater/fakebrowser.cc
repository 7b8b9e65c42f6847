// A browser stand-in for the updater's tests. It appends its arguments to the
// file named by $FAKE_BROWSER_RECORD (how the updater reopened the site), and
//   --map FILE  maps FILE (as a browser maps a loaded plug-in), says "mapped"
//               on standard output and waits for a signal;
//   --wait      waits for a signal without mapping anything.
// Anything else: records and exits.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (const char* record = std::getenv("FAKE_BROWSER_RECORD")) {
    std::string line;
    for (int i = 1; i < argc; ++i)
      line += (i > 1 ? " " : "") + std::string(argv[i]);
    if (FILE* f = std::fopen(record, "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
  if (argc >= 3 && std::strcmp(argv[1], "--map") == 0) {
    const int fd = open(argv[2], O_RDONLY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0)
      return 3;
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED)
      return 4;
    close(fd);
    std::printf("mapped\n");
    std::fflush(stdout);
  } else if (argc < 2 || std::strcmp(argv[1], "--wait") != 0) {
    return 0;
  }
  for (;;)
    pause();
}
