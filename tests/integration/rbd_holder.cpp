// A second host for the RBD tests: opens the disk named on its command line (taking its lock) and
// then writes on request, so a test can freeze it, take the disk over and see its later writes
// refused. Reads "write OFFSET CHAR" lines on stdin and answers "ok" or "failed STATUS" on stdout;
// prints "ready" once the disk is open, and ends at the end of its input.
#include "framework/tarvo_host.h"

#include <cstdio>
#include <iostream>
#include <string>

int
main(int argc, char **argv)
{
   if (argc != 2) {
      fprintf(stderr, "usage: rbd_holder LOCATOR\n");
      return 2;
   }
   tarvo::DiskOptions options;
   options.imagePath = argv[1];
   std::unique_ptr<tarvo::Disk> disk;
   TARVO_Status status = tarvo::Disk::Create(options, &disk);
   if (status == TARVO_SUCCESS) status = disk->Open();
   if (status != TARVO_SUCCESS) {
      printf("failed %u\n", status);
      return 1;
   }
   disk->Unstun();
   printf("ready\n");
   fflush(stdout);
   std::string verb;
   uint64_t offset;
   char fill;
   while (std::cin >> verb >> offset >> fill) {
      std::string block(4096, fill);
      status = disk->Write(offset, block.data(), block.size());
      if (status == TARVO_SUCCESS) status = disk->Flush();
      if (status == TARVO_SUCCESS) {
         printf("ok\n");
      } else {
         printf("failed %u\n", status);
      }
      fflush(stdout);
   }
   disk->Close();
   return 0;
}
