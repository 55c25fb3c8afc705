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

// A position in an IO's buffers, for walking two differently cut IOs block by block.
struct QuorvelIOCursor {
   const TARVO_IO *io;
   uint32_t elem;
   uint64_t at;  // offset in elements[elem]
};

// Where the cursor's next block lies when it lies whole in one element; null when it spans
// elements (empty ones are stepped over first).
uint8_t *
QuorvelCursorBlock(QuorvelIOCursor *c)
{
   while (c->elem < c->io->elementCount && c->at == c->io->elements[c->elem].length) {
      c->elem++;
      c->at = 0;
   }
   const TARVO_IOElement &elem = c->io->elements[c->elem];
   if (elem.length - c->at < TARVO_BLOCK_SIZE) {
      return nullptr;
   }
   return reinterpret_cast<uint8_t *>(elem.address) + c->at;
}

// Moves the cursor one block on, copying that block out of (gather) or into (scatter) the IO's
// buffers through `bounce` when `bounce` is given.
void
QuorvelCursorStep(QuorvelIOCursor *c, uint8_t *bounce, bool gather)
{
   for (uint64_t left = TARVO_BLOCK_SIZE; left > 0;) {
      const TARVO_IOElement &elem = c->io->elements[c->elem];
      uint64_t n = elem.length - c->at < left ? elem.length - c->at : left;
      if (bounce != nullptr && n != 0) {
         uint8_t *addr = reinterpret_cast<uint8_t *>(elem.address) + c->at;
         uint8_t *mine = bounce + (TARVO_BLOCK_SIZE - left);
         memcpy(gather ? mine : addr, gather ? addr : mine, n);
      }
      left -= n;
      c->at += n;
      if (c->at == elem.length) {
         c->elem++;
         c->at = 0;
      }
   }
}

uint64_t
QuorvelIOBytes(const TARVO_IO *io)
{
   uint64_t total = 0;
   for (uint32_t e = 0; e < io->elementCount; e++) {
      total += io->elements[e].length;
   }
   return total;
}

// Walks srcIO's payload into dstIO's elements, copying when `copy` says so; true when the two end
// together, as the copy needs (what fitted stays copied).
bool
QuorvelIOCopyWalk(const TARVO_IO *srcIO, const TARVO_IO *dstIO, bool copy)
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
         return dstElem == dstIO->elementCount;
      }
      if (dstElem == dstIO->elementCount) {
         return false;
      }
      if (srcOffset == 0) {
         srcLeft = srcIO->elements[srcElem].length;
      }
      if (dstOffset == 0) {
         dstLeft = dstIO->elements[dstElem].length;
      }
      n = srcLeft < dstLeft ? srcLeft : dstLeft;
      if (copy) {
         TARVO_Log(
             TARVO_LOG_DEBUG,
             "%s: Copying data from srcIO %p to dstIO %p. src elem %u (of %u), dst elem %u (of "
             "%u), srcElemOffset 0x%zx, dstElemOffset 0x%zx, srcElemBytesLeft 0x%zx, "
             "dstElemBytesLeft 0x%zx, bytesToCopy 0x%zx.\n",
             "QuorvelIOCopyBuffers", static_cast<const void *>(srcIO),
             static_cast<const void *>(dstIO), srcElem + 1, srcIO->elementCount, dstElem + 1,
             dstIO->elementCount, static_cast<size_t>(srcOffset), static_cast<size_t>(dstOffset),
             static_cast<size_t>(srcLeft), static_cast<size_t>(dstLeft), static_cast<size_t>(n));
         if (n != 0) {
            memcpy(reinterpret_cast<uint8_t *>(dstIO->elements[dstElem].address) + dstOffset,
                   reinterpret_cast<const uint8_t *>(srcIO->elements[srcElem].address) + srcOffset,
                   n);
         }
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
}

}  // namespace

extern "C" {

bool
QuorvelEncDecCopyFits(const QuorvelCryptParams *cryptParams, const TARVO_IO *srcIO,
                      const TARVO_IO *dstIO, bool encrypt)
{
   const TARVO_IO *stored = encrypt ? dstIO : srcIO;

   // The replay overlays the stored form, which an encrypt makes only in dstIO: keep two passes.
   if (encrypt && cryptParams->readOnlyReplay) {
      return false;
   }
   if (srcIO->offset != dstIO->offset || stored->offset % TARVO_BLOCK_SIZE != 0) {
      return false;
   }
   for (uint32_t e = 0; e < stored->elementCount; e++) {
      if (stored->elements[e].length % TARVO_BLOCK_SIZE != 0) {
         return false;
      }
   }
   return QuorvelIOCopyWalk(srcIO, dstIO, false);
}

TARVO_Status
QuorvelEncDecCopyIO(QuorvelPrivateData *privateData, const QuorvelCryptParams *cryptParams,
                    TARVO_IO *srcIO, TARVO_IO *dstIO, bool encrypt)
{
   TARVO_IO *stored = encrypt ? dstIO : srcIO;
   uint64_t position = stored->offset;
   uint64_t total = QuorvelIOBytes(srcIO);
   QuorvelIOCursor src{srcIO, 0, 0};
   QuorvelIOCursor dst{dstIO, 0, 0};
   alignas(16) uint8_t bounceIn[TARVO_BLOCK_SIZE];
   alignas(16) uint8_t bounceOut[TARVO_BLOCK_SIZE];

   for (uint32_t e = 0; e < stored->elementCount; e++) {
      TARVO_IOElement *elem = &stored->elements[e];

      TARVO_Log(TARVO_LOG_DEBUG, "%s: IO %p element %u: %s offset 0x%lx, length 0x%lx, addr %p.\n",
                "QuorvelEncDecIO", static_cast<const void *>(stored), e,
                encrypt ? "Encrypting" : "Decrypting", position, elem->length,
                reinterpret_cast<void *>(elem->address));
      if (!encrypt && cryptParams->readOnlyReplay) {
         QuorvelBIPEReadOnlyReplay(privateData, elem, position, cryptParams->boundary);
      }
      position += elem->length;
   }
   position = stored->offset;
   for (uint64_t done = 0; done < total; done += TARVO_BLOCK_SIZE) {
      uint64_t byteOffset = position + done;
      QuorvelCryptoState *state = byteOffset < cryptParams->boundary ? cryptParams->lowCryptoState
                                                                     : cryptParams->highCryptoState;
      uint8_t *in = QuorvelCursorBlock(&src);
      uint8_t *out = QuorvelCursorBlock(&dst);
      bool gathered = in == nullptr;
      bool scattered = out == nullptr;

      if (gathered) {
         QuorvelCursorStep(&src, bounceIn, true);
         in = bounceIn;
      } else {
         QuorvelCursorStep(&src, nullptr, true);
      }
      out = scattered ? bounceOut : out;
      if (state == nullptr || (!encrypt && QuorvelBlockIsZero(in))) {
         memcpy(out, in, TARVO_BLOCK_SIZE);
      } else {
         TARVO_Status status =
             Quorvel_CryptBlock(state, encrypt, byteOffset / TARVO_BLOCK_SIZE, in, out);
         if (status != TARVO_SUCCESS) {
            TARVO_Log(TARVO_LOG_ERROR,
                      "%s: Quorvel_CryptBlock failed for addr %p, blockIndex 0x%lx with %u.\n",
                      "QuorvelEncDecIO", static_cast<void *>(encrypt ? out : in),
                      byteOffset / TARVO_BLOCK_SIZE, status);
            return status;
         }
      }
      QuorvelCursorStep(&dst, scattered ? bounceOut : nullptr, false);
   }
   return TARVO_SUCCESS;
}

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
   if (QuorvelIOCopyWalk(srcIO, dstIO, true)) {
      return TARVO_SUCCESS;
   }
   TARVO_Log(TARVO_LOG_ERROR,
             "%s: Total lengths of srcIO %p and dstIO %p do not match, failing with "
             "TARVO_BAD_PARAM.\n",
             __func__, static_cast<const void *>(srcIO), static_cast<void *>(dstIO));
   return TARVO_BAD_PARAM;
}

}  // extern "C"
