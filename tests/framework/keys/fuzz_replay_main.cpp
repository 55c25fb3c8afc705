// Replays every file of the record fuzzer's seed corpus through its entry point, as the normal
// build's regression test of it.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int
main(int argc, char **argv)
{
   if (argc != 2) {
      std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
      return 2;
   }
   DIR *dir = opendir(argv[1]);
   if (dir == nullptr) {
      std::perror(argv[1]);
      return 1;
   }
   int files = 0;
   for (struct dirent *entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
      if (entry->d_name[0] == '.') {
         continue;
      }
      std::ifstream in(std::string(argv[1]) + "/" + entry->d_name, std::ios::binary);
      const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
      ++files;
   }
   closedir(dir);
   std::printf("replayed %d files\n", files);
   return files > 0 ? 0 : 1;
}
