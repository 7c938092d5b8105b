/*
 * Keeps one process-wide ledger of claimed bytes and measures requests against a memory figure: a
 * test's override, or pages times page size from sysconf. fitsInMemory compares a request with the
 * figure minus the claims. requireMemory and claimMemory end the process when it does not fit, and
 * claimMemory then adds the bytes. giveBackMemory subtracts them.
 */
#include <kqnet/base/memory.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include <kqnet/base/fatal.h>

namespace kq {

namespace {

constexpr int64_t kNoFigure = -1;

// Set by tests only; kNoFigure: the machine's figure.
std::atomic<int64_t> figureForTests{kNoFigure};
// Sizing is single-threaded (no network is sized on two threads at once);
// the atomic only keeps the counter itself whole.
std::atomic<int64_t> claimedBytes{0};

}  // namespace

int64_t physicalMemory() {
  const int64_t set = figureForTests.load(std::memory_order_relaxed);
  if (set != kNoFigure) return set;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return kNoFigure;
  // Multiplied unsigned and capped at the int64 maximum, so an oversized product does not wrap to
  // a negative figure.
  const uint64_t bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
  constexpr auto kLargest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(std::min(bytes, kLargest));
}

void setPhysicalMemory(int64_t bytes) {
  // Clamped at 0, so a test cannot store -1 and switch the checks off by accident.
  figureForTests.store(std::max<int64_t>(bytes, 0), std::memory_order_relaxed);
}

void restorePhysicalMemory() { figureForTests.store(kNoFigure, std::memory_order_relaxed); }

int64_t claimedMemory() { return claimedBytes.load(std::memory_order_relaxed); }

bool fitsInMemory(int64_t bytes) {
  if (bytes <= 0) return true;
  const int64_t figure = physicalMemory();
  if (figure == kNoFigure) return true;
  const int64_t held = claimedMemory();
  // Testing held first keeps figure - held from going negative; with figure 100 and held 90, 10
  // bytes fit and 11 do not.
  return held <= figure && bytes <= figure - held;
}

void requireMemory(int64_t bytes) {
  if (!fitsInMemory(bytes)) fatalOutOfMemory();
}

void claimMemory(int64_t bytes) {
  // The check comes before the add, so a refused claim exits with the ledger unchanged.
  requireMemory(bytes);
  claimedBytes.fetch_add(bytes, std::memory_order_relaxed);
}

void giveBackMemory(int64_t bytes) noexcept {
  claimedBytes.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace kq
