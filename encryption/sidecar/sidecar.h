// The encryption filter's sidecar store: the in-memory side of one disk's sidecar file (sidecar
// key 1) and every operation that reads or writes that file.
//
// The file holds, in whole 4096-byte units: a header block at 0 (the 64-byte sidecar header and,
// while a conversion is set up, the 96-byte conversion header), the current key section in slot A
// (4096) or slot B (4096 + R), the new key of a recrypt in the other slot, and the journal at
// 4096 + 2R, where R is the key section's length rounded up to 4096. format.h has the records,
// the layout details and the validity rules; the checks below log what those rules find.
//
// Crash safety rests on the order of the header block writes: a conversion becomes visible on
// disk only with the header block write that sets `version` 2, and is finished by the one that
// sets `version` 1 again; everything else is written before (or cleaned up after) those points.
//
// Locking: nothing here takes a lock or waits. All operations on one QuorvelSidecarState run one
// at a time; the callers (attach, open, close, detach, properties set, the conversion's work
// items, which run one after another) guarantee it.
//
// Key material: key sections live in the disk's local heap and are wiped (Quorvel_ZeroFree)
// before every release; bounce buffers that carried a key section are wiped too.
#pragma once

#include "encryption/export.h"
#include "encryption/sidecar/format.h"
#include "host/tarvo.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

struct QuorvelPrivateData;

// The framework's sidecar key of the encryption sidecar.
inline constexpr uint32_t quorvelSidecarKey = 1;

// In-memory state of a conversion's part of the sidecar; hung from QuorvelSidecarState while a
// conversion is set up. Owns both buffers.
struct QuorvelSidecarBIPEState {
   QuorvelBIPEHeader bipeHeader;               // image of file bytes 64 to 159
   QuorvelSidecarKeySection *extraKeySection;  // recrypt: the new key section; null otherwise
   uint8_t *journal;                           // journalMaxLength bytes, 4096-aligned; lent to the
                                               // conversion engine, which fills it in place
   // Bytes allocated for `journal`. Kept apart from the header image, which take-down zeroes before
   // the record is released.
   uint64_t journalBufferLength;
};

// In-memory side of one disk's sidecar; owned by the disk's QuorvelPrivateData.
struct QuorvelSidecarState {
   QuorvelPrivateData *privateData;       // owner; all allocations come from its local heap
   TARVO_SidecarHandle sidecarHandle;     // set while the sidecar is open, null when closed
   QuorvelSidecarHeader sidecarHeader;    // image of file bytes 0 to 63
   QuorvelSidecarKeySection *keySection;  // the current key section; null while no key is held
   QuorvelSidecarBIPEState *bipeState;    // present only while a conversion is set up
};

extern "C" {

// ---- Sidecar state and file (exported) ----------------------------------------------------------

// A new state: closed, version 1, flags 0, no key, no conversion. `*out` is written on success.
QUORVEL_EXPORT TARVO_Status Quorvel_CreateSidecarState(QuorvelPrivateData *pd,
                                                       QuorvelSidecarState **out);
// Wipes and releases the key sections, the conversion state and the record. Neither closes nor
// writes the sidecar. Null is ignored.
QUORVEL_EXPORT void Quorvel_DestroySidecarState(QuorvelSidecarState *state);

// Opens and validates the sidecar and reads the key (and, for a conversion, its header, journal
// and recrypt key). 0 at once if already open; 11 when there is no sidecar. A failure after the
// framework open closes the sidecar again, so a failed open never leaves a handle behind.
QUORVEL_EXPORT TARVO_Status Quorvel_OpenSidecar(QuorvelSidecarState *state);
// Creates the sidecar and writes the header block, then the key set by Quorvel_SetKeyInSidecar.
// The sidecar stays open, also when a write fails (the caller closes it).
QUORVEL_EXPORT TARVO_Status Quorvel_CreateSidecar(QuorvelSidecarState *state);
// 0 when already closed. On failure the handle is kept. Key and conversion state stay in memory.
QUORVEL_EXPORT TARVO_Status Quorvel_CloseSidecar(QuorvelSidecarState *state);
// An open sidecar has its key(s) shredded in the file, then is closed; then the file is deleted.
// Only a failed close stops the deletion.
QUORVEL_EXPORT TARVO_Status Quorvel_CloseAndDeleteSidecar(QuorvelSidecarState *state);

QUORVEL_EXPORT uint64_t Quorvel_GetSidecarFlags(const QuorvelSidecarState *state);
// Memory only; the next header block write carries it to the file. Only bit 0 may be set (else 3).
QUORVEL_EXPORT TARVO_Status Quorvel_SetSidecarFlags(QuorvelSidecarState *state, uint64_t flags);
// Writes the header block.
QUORVEL_EXPORT TARVO_Status Quorvel_SaveSidecarFlags(QuorvelSidecarState *state);

// Pointers into the state's key section (valid while the state holds it): the NUL-terminated
// cipher name, the key bytes and their count. 3 when the state holds no key.
QUORVEL_EXPORT TARVO_Status Quorvel_GetKeyFromSidecar(QuorvelSidecarState *state,
                                                      const char **cipherName,
                                                      const uint8_t **keyData,
                                                      uint32_t *keyDataLength);
// Builds the key section in memory for slot A; writes nothing. 3 if a key is already held or
// the name is longer than 16 characters.
QUORVEL_EXPORT TARVO_Status Quorvel_SetKeyInSidecar(QuorvelSidecarState *state,
                                                    const char *cipherName, const uint8_t *keyData,
                                                    uint32_t keyDataLength);
// True exactly when the in-memory version is 2.
QUORVEL_EXPORT bool Quorvel_IsBIPESidecar(const QuorvelSidecarState *state);

// ---- Conversion records (exported) ----------------------------------------------------------------
// Every one but Quorvel_EnableBIPESidecar requires Quorvel_IsBIPESidecar; callers check first.

// Sets a conversion up in the file: grows it, zeroes the journal, writes a recrypt's new key
// (operation 3 only; otherwise pass null, null, 0), then the header block twice (version 1, then 2).
// Any failure once the in-memory state exists puts the file back to its earlier size.
QUORVEL_EXPORT TARVO_Status Quorvel_EnableBIPESidecar(QuorvelSidecarState *state,
                                                      uint32_t operation, uint64_t journalSize,
                                                      const char *cipherName,
                                                      const uint8_t *keyData,
                                                      uint32_t keyDataLength);
// Finishes an encrypt or recrypt: the header block with version 1 (and a recrypt's new key as the
// current key) is the commit point; then journal, old key and conversion header are wiped in the
// file and the file is cut to its plain size.
QUORVEL_EXPORT TARVO_Status Quorvel_DisableBIPESidecar(QuorvelSidecarState *state);
// Journal first, then the header block with the new journalLength and softProgress. `backupData`
// is normally the journal buffer itself (lent by Quorvel_GetBackupDataFromBIPESidecar).
QUORVEL_EXPORT TARVO_Status Quorvel_SaveSoftProgressInBIPESidecar(QuorvelSidecarState *state,
                                                                  const void *backupData,
                                                                  uint64_t backupDataLength,
                                                                  uint64_t softProgress);
// Header block only, with both markers at `progress`.
QUORVEL_EXPORT TARVO_Status Quorvel_SaveHardProgressInBIPESidecar(QuorvelSidecarState *state,
                                                                  uint64_t progress);
QUORVEL_EXPORT uint64_t Quorvel_GetSoftProgressFromBIPESidecar(const QuorvelSidecarState *state);
QUORVEL_EXPORT uint64_t Quorvel_GetHardProgressFromBIPESidecar(const QuorvelSidecarState *state);
QUORVEL_EXPORT uint32_t Quorvel_GetOperationFromBIPESidecar(const QuorvelSidecarState *state);
// Gives a conversion that has not begun (both markers and journalLength 0) a journal region of
// `journalSize` bytes (rounded up to 4096): grows the file, writes the zeroed region, then the
// header block with the new journalMaxLength, which is the commit point; a crash before it leaves
// the conversion as it was, in a longer file. On failure nothing in memory changes.
TARVO_Status QuorvelResizeBIPEJournal(QuorvelSidecarState *state, uint64_t journalSize);
// The length of the journal region (journalMaxLength); 0 without a BIPE state. No file access.
uint64_t QuorvelGetJournalMaxLengthFromBIPESidecar(const QuorvelSidecarState *state);
// As Quorvel_GetKeyFromSidecar, for a recrypt's new key. 3 when there is none.
QUORVEL_EXPORT TARVO_Status Quorvel_GetExtraKeyFromBIPESidecar(QuorvelSidecarState *state,
                                                               const char **cipherName,
                                                               const uint8_t **keyData,
                                                               uint32_t *keyDataLength);
// Re-reads the journal from the file into the journal buffer, then by (*buffer, *size):
// (any, 0) lends the journal buffer through *buffer; (set, >= journalLength) copies the backup data
// to *buffer; (set, smaller) and (null, > 0) fail with 1. *size becomes journalLength in all
// those cases; a failed journal read leaves both untouched.
QUORVEL_EXPORT TARVO_Status Quorvel_GetBackupDataFromBIPESidecar(QuorvelSidecarState *state,
                                                                 void **buffer, uint64_t *size);

// ---- Internal operations (not exported) -----------------------------------------------------------

// Section transfers through a 4096-aligned bounce buffer of the rounded length.
TARVO_Status QuorvelReadSection(QuorvelSidecarState *state, void *destination, uint64_t offset,
                                uint32_t length);
TARVO_Status QuorvelWriteSection(QuorvelSidecarState *state, const void *source, uint64_t offset,
                                 uint32_t length);
// One framework transfer; buffer, offset and length are already 4096-aligned.
TARVO_Status QuorvelReadAlignedSection(QuorvelSidecarState *state, void *buffer, uint64_t offset,
                                       uint32_t length);
TARVO_Status QuorvelWriteAlignedSection(QuorvelSidecarState *state, const void *buffer,
                                        uint64_t offset, uint32_t length);

// The rules of format.h with the filter's messages: each logs the rule that fails, at
// TARVO_LOG_ERROR, and fails with 1. The sidecar header check logs the flags at TARVO_LOG_VERBOSE
// when all pass.
TARVO_Status QuorvelSanityCheckSidecarHeader(const QuorvelSidecarHeader *header);
// Against the (already checked) sidecar header.
TARVO_Status QuorvelSanityCheckSidecarBIPEHeader(const QuorvelSidecarHeader *header,
                                                 const QuorvelBIPEHeader *bipeHeader);
// On `sectionLength` bytes read from the file (`section` may be null when the length cannot hold
// the head). Messages carry the name of the reader, QuorvelReadSidecarKey; a digest that cannot be
// computed fails with the digest routine's status.
TARVO_Status QuorvelCheckSidecarKey(const uint8_t *section, uint32_t sectionLength,
                                    const uint8_t expectedDigest[32]);

// Reads and validates the header block into the state (used by Quorvel_OpenSidecar).
TARVO_Status QuorvelReadAllHeaders(QuorvelSidecarState *state);
// One 4096-byte write at 0 of both headers; the conversion half is zero without a bipeState.
TARVO_Status QuorvelWriteAllHeaders(QuorvelSidecarState *state);

// Builds a key section in memory (writes nothing). `*section` is written on success. 3 when the
// cipher name is longer than quorvelCipherNameMax or the section would exceed
// quorvelKeySectionLengthMax.
TARVO_Status QuorvelCreateSidecarKey(QuorvelSidecarState *state, const char *cipherName,
                                     const uint8_t *keyData, uint32_t keyDataLength,
                                     uint32_t *sectionLength, uint8_t digest[32],
                                     QuorvelSidecarKeySection **section);
// Reads and validates a key section; an existing *section is wiped and released first. On failure
// *section is null.
TARVO_Status QuorvelReadSidecarKey(QuorvelSidecarState *state, uint64_t offset,
                                   uint32_t sectionLength, const uint8_t expectedDigest[32],
                                   QuorvelSidecarKeySection **section);
TARVO_Status QuorvelWriteSidecarKey(QuorvelSidecarState *state,
                                    const QuorvelSidecarKeySection *section, uint64_t offset,
                                    uint32_t sectionLength);
// Damages the first byte of the stored digest (`storedDigest`, in the state's header records),
// overwrites the key data with random bytes in memory, writes the header block, then the section.
TARVO_Status QuorvelShredSidecarKey(QuorvelSidecarState *state, QuorvelSidecarKeySection *section,
                                    uint64_t offset, uint32_t sectionLength, uint8_t *storedDigest);

TARVO_Status QuorvelCreateSidecarBIPEState(QuorvelSidecarState *state, uint32_t operation,
                                           uint64_t journalOffset, uint64_t journalLength,
                                           QuorvelSidecarBIPEState **out);
// Wipes and releases the journal, the extra key section and the record. Null is ignored.
void QuorvelDestroySidecarBIPEState(QuorvelSidecarState *state, QuorvelSidecarBIPEState *bipeState);
// The whole journal buffer, journalMaxLength bytes at journalOffset, in one transfer.
TARVO_Status QuorvelWriteBIPEJournal(QuorvelSidecarState *state);
TARVO_Status QuorvelReadBIPEJournal(QuorvelSidecarState *state);
// A step of enabling a recrypt: builds the new key section and chooses its slot.
TARVO_Status QuorvelSetExtraKeyInBIPESidecar(QuorvelSidecarState *state, const char *cipherName,
                                             const uint8_t *keyData, uint32_t keyDataLength);
// Attach of a disk that already holds data: the sidecar must never read as a plain one (which
// means "encrypted throughout") while its data is still cleartext. So this creates the file and
// writes the key with the header block left zero (such a file does not open), and
// QuorvelEnableBIPESidecarInt(..., true) then writes the header block once, with version 2; that
// single write makes the sidecar valid. The stored result is the same file that
// Quorvel_CreateSidecar followed by Quorvel_EnableBIPESidecar gives. Leaves the sidecar open,
// also on failure.
TARVO_Status QuorvelCreateSidecarKeyFirst(QuorvelSidecarState *state);
// Quorvel_EnableBIPESidecar; with `firstHeaderWrite` the header block has never been written (the
// step above), so its only write is the one with version 2 and no undo writes it either.
TARVO_Status QuorvelEnableBIPESidecarInt(QuorvelSidecarState *state, uint32_t operation,
                                         uint64_t journalSize, const char *cipherName,
                                         const uint8_t *keyData, uint32_t keyDataLength,
                                         bool firstHeaderWrite);
// A plain sidecar left by a take-down (or a set-up) that stopped between its header block writes:
// version 1 with a non-zero conversion half, or a file longer than the plain size. Such a file
// opens, but may still hold the old key of a recrypt in the other slot and a chunk of guest data
// in the journal. This finishes what the take-down does after its commit write: zeroes the
// journal, shreds the other slot, zeroes the conversion half and cuts the file. *found tells
// whether there was anything to finish. Never touches the current key. A journal that could not
// be zeroed fails it with that status (the other steps are still made); the caller logs it.
TARVO_Status QuorvelFinishTakeDownLeftovers(QuorvelSidecarState *state, bool *found);
// Undo and take-down steps, in this order, each tried whatever the one before gave: zero and write
// the journal, shred the extra key, zero and write the conversion header, set the file size.
// Returns the first failing status, after a warning naming the disk (the file may still hold
// guest data in its journal or an unused key); TARVO_SUCCESS when every step succeeded.
TARVO_Status QuorvelCleanupBIPESidecar(QuorvelSidecarState *state, bool zeroJournal,
                                       bool shredExtraKey, bool zeroBIPEHeader, uint64_t fileSize);

}  // extern "C"
