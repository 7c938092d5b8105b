#pragma once

#include <cstdint>

// Physical memory and what the process holds of it. With overcommitted
// memory a request beyond the machine may well be granted, and the process
// then killed without a word while it fills the memory; and one shape from a
// file sizes many arrays at once (an axon's rows resize every synapse at its
// ends), each of which would fit alone. So every array sized from a shape or
// count that a file gave puts its bytes on one ledger as its storage is
// allocated (ClaimingAllocator, base/claimed_array.h), and the bytes on the
// ledger, taken together, never exceed physical memory: a sizing that would
// is refused before its storage is allocated.

namespace kq {

// The figure the checks measure against: the machine's physical memory
// (pages x page size, asked of the system at each call), or the figure a
// test set; -1 when the system does not tell, and then nothing is refused.
int64_t physicalMemory();

// For tests: the checks take bytes as the machine's physical memory, so
// that a test reaches the limit with small shapes and without the machine's
// own memory; restorePhysicalMemory returns to the machine's figure.
void setPhysicalMemory(int64_t bytes);
void restorePhysicalMemory();

// Bytes the claims of the process hold together.
int64_t claimedMemory();

// Whether bytes more fit in physical memory beside what the claims hold;
// true when the system does not tell.
bool fitsInMemory(int64_t bytes);

// Ends with fatalOutOfMemory when bytes more do not fit beside the claims:
// for a sizing about to claim that much in several steps, checked at once
// before the first of them.
void requireMemory(int64_t bytes);

// Puts bytes on the ledger, or ends with fatalOutOfMemory, leaving the
// ledger as it was, when they do not fit beside the other claims: the
// claiming allocator's check (base/claimed_array.h).
void claimMemory(int64_t bytes);
// Gives bytes claimed by claimMemory back.
void giveBackMemory(int64_t bytes) noexcept;

}  // namespace kq
