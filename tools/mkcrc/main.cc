// mkcrc: writes the ".zqcrc" side file that the engine checks chunks
// against, for each media file named.
//
//   mkcrc movie.mp4 lecture.flv        writes movie.mp4.zqcrc, lecture.flv.zqcrc
//   mkcrc -o /srv/out.zqcrc movie.mp4   writes the side file elsewhere
//   mkcrc --check movie.mp4             compares movie.mp4.zqcrc with the file
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/mkcrc/crcsidefile.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: mkcrc [--check] [-o OUT] MEDIA...\n"
                       "  writes MEDIA.zqcrc: the CRC-32 of every 102400-byte chunk of MEDIA\n"
                       "  -o OUT   the side file's path (one MEDIA only)\n"
                       "  --check  compare the existing side file with MEDIA instead\n");
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  bool check = false;
  std::string out;
  std::vector<std::string> media;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check") == 0) {
      check = true;
    } else if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
      out = argv[++i];
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      return Usage();
    } else {
      media.emplace_back(argv[i]);
    }
  }
  if (media.empty() || (!out.empty() && media.size() != 1))
    return Usage();
  int status = 0;
  for (const std::string& path : media) {
    std::string message;
    const std::string side = out.empty() ? path + vod::CrcSideFile::kSuffix : out;
    if (check) {
      const bool same = vod::CrcSideFile::Check(path, side, &message);
      std::printf("%s: %s\n%s", side.c_str(), same ? "ok" : "MISMATCH", message.c_str());
      if (!same)
        status = 1;
    } else if (!vod::CrcSideFile::Write(path, side, &message)) {
      std::fprintf(stderr, "mkcrc: %s\n", message.c_str());
      status = 1;
    }
  }
  return status;
}
