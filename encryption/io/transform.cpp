// The per-block transform of an IO's buffers and the copy between differently cut IOs.
//
// One IO may straddle the point up to which a conversion has got: blocks below the boundary use
// one crypto state, blocks from it on another, and a missing state means the block is stored in
// clear. Reads of never-written space come back as zeros, so a block of 512 zero bytes is never
// decrypted (it is encrypted like any other on the way out). On a read-only open after an
// interrupted chunk, the bytes the chunk held before conversion are laid over the data read first,
// so the guest sees the disk as it was before the chunk.
//
// Neither function locks; the caller keeps the crypto states alive with the references its IO
// holds, and the replay buffer does not change while IO runs.
#include "encryption/io/queue.h"

#include "encryption/crypto/crypto.h"
#include "encryption/private_data.h"

#include <string.h>

namespace {

bool
QuorvelBlockIsZero(const uint8_t *block)
{
   uint64_t acc = 0;

   // Ciphertext almost never starts with a zero word, so test that first and only scan on.
   memcpy(&acc, block, sizeof acc);
   if (acc != 0) {
      return false;
   }
   for (size_t i = 0; i < TARVO_BLOCK_SIZE; i += sizeof(uint64_t)) {
      uint64_t word;

      memcpy(&word, block + i, sizeof word);
      acc |= word;
   }
   return acc == 0;
}

// Lays the saved pre-conversion bytes of [boundary, boundary + saved length) over the part of one
// element that they cover.
void
QuorvelBIPEReadOnlyReplay(const QuorvelPrivateData *pd, TARVO_IOElement *elem, uint64_t position,
                          uint64_t boundary)
{
   const uint8_t *saved = static_cast<const uint8_t *>(pd->readOnlyReplayBuffer);
   uint64_t savedLength = pd->readOnlyReplayLength;
   uint8_t *addr = reinterpret_cast<uint8_t *>(elem->address);
   uint64_t length = elem->length;

   if (saved == nullptr || savedLength == 0 || length == 0) {
      return;
   }
   if (!(position < boundary + savedLength && boundary < position + length)) {
      return;
   }
   TARVO_Log(TARVO_LOG_DEBUG, "%s: Performing read-only replay for IO element %p\n", __func__,
             static_cast<void *>(elem));
   if (boundary < position) {
      uint64_t n = boundary + savedLength - position;

      memcpy(addr, saved + (position - boundary), n < length ? n : length);
   } else {
      uint64_t n = position + length - boundary;

      memcpy(addr + (boundary - position), saved, n < savedLength ? n : savedLength);
   }
}

}  // namespace

extern "C" {

TARVO_Status
QuorvelEncDecIO(QuorvelPrivateData *privateData, const QuorvelCryptParams *cryptParams,
                TARVO_IO *io, bool encrypt)
{
   uint64_t position = io->offset;

   if (io->offset % TARVO_BLOCK_SIZE != 0) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Offset of IO %p is not a multiple of the block size (0x%lx)!\n", __func__,
                static_cast<void *>(io), io->offset);
      return TARVO_NOT_ALIGNED;
   }
   for (uint32_t e = 0; e < io->elementCount; e++) {
      TARVO_IOElement *elem = &io->elements[e];
      uint8_t *addr = reinterpret_cast<uint8_t *>(elem->address);

      if (elem->length % TARVO_BLOCK_SIZE != 0) {
         TARVO_Log(
             TARVO_LOG_ERROR,
             "%s: Length of element %u in IO %p is not a multiple of the block size (0x%lx)!\n",
             __func__, e, static_cast<void *>(io), elem->length);
         return TARVO_NOT_ALIGNED;
      }
      TARVO_Log(TARVO_LOG_DEBUG, "%s: IO %p element %u: %s offset 0x%lx, length 0x%lx, addr %p.\n",
                __func__, static_cast<void *>(io), e, encrypt ? "Encrypting" : "Decrypting",
                position, elem->length, static_cast<void *>(addr));
      if (cryptParams->readOnlyReplay) {
         QuorvelBIPEReadOnlyReplay(privateData, elem, position, cryptParams->boundary);
      }
      for (uint64_t done = 0; done < elem->length; done += TARVO_BLOCK_SIZE) {
         uint64_t byteOffset = position + done;
         QuorvelCryptoState *state = byteOffset < cryptParams->boundary
                                         ? cryptParams->lowCryptoState
                                         : cryptParams->highCryptoState;
         uint8_t *block = addr + done;
         TARVO_Status status;

         if (state == nullptr) {
            continue;
         }
         if (!encrypt && QuorvelBlockIsZero(block)) {
            continue;
         }
         status = Quorvel_CryptBlock(state, encrypt, byteOffset / TARVO_BLOCK_SIZE, block, block);
         if (status != TARVO_SUCCESS) {
            TARVO_Log(TARVO_LOG_ERROR,
                      "%s: Quorvel_CryptBlock failed for addr %p, blockIndex 0x%lx with %u.\n",
                      __func__, static_cast<void *>(block), byteOffset / TARVO_BLOCK_SIZE, status);
            return status;
         }
      }
      position += elem->length;
   }
   return TARVO_SUCCESS;
}

TARVO_Status
QuorvelIOCopyBuffers(const TARVO_IO *srcIO, TARVO_IO *dstIO)
{
   uint32_t srcElem = 0;
   uint32_t dstElem = 0;
   uint64_t srcOffset = 0;
   uint64_t dstOffset = 0;
   uint64_t srcLeft = 0;
   uint64_t dstLeft = 0;

   for (;;) {
      uint64_t n;

      if (srcElem == srcIO->elementCount) {
         if (dstElem == dstIO->elementCount) {
            return TARVO_SUCCESS;
         }
         break;
      }
      if (dstElem == dstIO->elementCount) {
         break;
      }
      if (srcOffset == 0) {
         srcLeft = srcIO->elements[srcElem].length;
      }
      if (dstOffset == 0) {
         dstLeft = dstIO->elements[dstElem].length;
      }
      n = srcLeft < dstLeft ? srcLeft : dstLeft;
      TARVO_Log(TARVO_LOG_DEBUG,
                "%s: Copying data from srcIO %p to dstIO %p. src elem %u (of %u), dst elem %u (of "
                "%u), srcElemOffset 0x%zx, dstElemOffset 0x%zx, srcElemBytesLeft 0x%zx, "
                "dstElemBytesLeft 0x%zx, bytesToCopy 0x%zx.\n",
                __func__, static_cast<const void *>(srcIO), static_cast<void *>(dstIO), srcElem + 1,
                srcIO->elementCount, dstElem + 1, dstIO->elementCount,
                static_cast<size_t>(srcOffset), static_cast<size_t>(dstOffset),
                static_cast<size_t>(srcLeft), static_cast<size_t>(dstLeft), static_cast<size_t>(n));
      if (n != 0) {
         memcpy(reinterpret_cast<uint8_t *>(dstIO->elements[dstElem].address) + dstOffset,
                reinterpret_cast<const uint8_t *>(srcIO->elements[srcElem].address) + srcOffset, n);
      }
      srcLeft -= n;
      dstLeft -= n;
      if (srcLeft == 0) {
         srcElem++;
         srcOffset = 0;
      } else {
         srcOffset += n;
      }
      if (dstLeft == 0) {
         dstElem++;
         dstOffset = 0;
      } else {
         dstOffset += n;
      }
   }
   TARVO_Log(TARVO_LOG_ERROR,
             "%s: Total lengths of srcIO %p and dstIO %p do not match, failing with "
             "TARVO_BAD_PARAM.\n",
             __func__, static_cast<const void *>(srcIO), static_cast<void *>(dstIO));
   return TARVO_BAD_PARAM;
}

}  // extern "C"
