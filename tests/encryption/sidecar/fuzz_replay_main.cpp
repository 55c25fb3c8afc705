// Replays every file of a seed corpus directory through the sidecar open fuzz entry point, as the
// normal build's regression test of it. With --make-seeds DIR it writes the seed corpus instead.
#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int SidecarFuzzMakeSeeds(const char *dir);
extern "C" size_t sidecarFuzzOpened;

int
main(int argc, char **argv)
{
   if (argc == 3 && strcmp(argv[1], "--make-seeds") == 0) {
      return SidecarFuzzMakeSeeds(argv[2]);
   }
   if (argc != 2) {
      fprintf(stderr, "usage: %s CORPUS_DIR | --make-seeds DIR\n", argv[0]);
      return 2;
   }
   std::vector<std::string> names;
   DIR *d = opendir(argv[1]);
   if (d == nullptr) {
      fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
      return 2;
   }
   while (dirent *e = readdir(d)) {
      if (e->d_name[0] != '.') {
         names.push_back(e->d_name);
      }
   }
   closedir(d);
   std::sort(names.begin(), names.end());
   if (names.empty()) {
      fprintf(stderr, "%s: %s holds no seeds\n", argv[0], argv[1]);
      return 1;
   }
   for (const std::string &name : names) {
      std::ifstream in(std::string(argv[1]) + "/" + name, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
   }
   printf("replayed %zu seeds, %zu opened\n", names.size(), sidecarFuzzOpened);
   // The corpus holds valid sidecars of every kind; if none opens, the replay tests nothing.
   return sidecarFuzzOpened > 0 ? 0 : 1;
}
