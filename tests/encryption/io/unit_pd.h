// The private data record of the unit tests of the IO path's pieces (made by the filter's own
// creator, tests/encryption/test_record.h), with crypto states with keys chosen by the test.
#pragma once

#include "encryption/crypto/crypto.h"
#include "encryption/io/io.h"
#include "encryption/private_data.h"
#include "framework/tarvo_host.h"
#include "tests/common/stand_in_test.h"
#include "tests/encryption/test_record.h"
#include "tests/encryption/io/bytes.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace quorveltest {

class HandPD {
 public:
   HandPD() : record_(MakeTestRecord(nullptr, 64ull << 20)), pd(record_.get())
   {}
   ~HandPD()
   {
      for (QuorvelCryptoState *s : states_) {
         Quorvel_DestroyCryptoState(s);
      }
      for (const QuorvelIOQueuePart &part : pd->ioQueueParts) {
         EXPECT_EQ(part.head, nullptr);
      }
   }
   HandPD(const HandPD &) = delete;
   HandPD &operator=(const HandPD &) = delete;

   QuorvelCryptoState *
   State(const std::vector<uint8_t> &key)
   {
      QuorvelCryptoState *s = nullptr;
      EXPECT_EQ(Quorvel_CreateCryptoState(pd, &s), TARVO_SUCCESS);
      EXPECT_EQ(Quorvel_SetCryptoKey(s, "XTS-AES-256", key.data(), uint32_t(key.size())),
                TARVO_SUCCESS);
      states_.push_back(s);
      return s;
   }

 private:
   const TestRecord record_;  // before pd, which points into it

 public:
   QuorvelPrivateData *const pd;

 private:
   std::vector<QuorvelCryptoState *> states_;
};

// An IO record built by hand over the test's own buffers.
class HandIO {
 public:
   HandIO(uint64_t offset, const std::vector<uint64_t> &cut)
   {
      size_t bytes = sizeof(TARVO_IO) + cut.size() * sizeof(TARVO_IOElement);
      storage_.assign((bytes + 7) / 8, 0);
      io = reinterpret_cast<TARVO_IO *>(storage_.data());
      io->offset = offset;
      io->elementCount = uint32_t(cut.size());
      buffers_.resize(cut.size());
      for (size_t i = 0; i < cut.size(); i++) {
         buffers_[i].assign(cut[i], 0);
         io->elements[i].address = uint64_t(uintptr_t(buffers_[i].data()));
         io->elements[i].length = cut[i];
      }
   }
   std::vector<uint8_t>
   Bytes() const
   {
      return GatherBytes(buffers_);
   }
   void
   SetBytes(const std::vector<uint8_t> &bytes)
   {
      ScatterBytes(buffers_, bytes);
   }

   TARVO_IO *io = nullptr;

 private:
   std::vector<uint64_t> storage_;
   std::vector<std::vector<uint8_t>> buffers_;
};

}  // namespace quorveltest
