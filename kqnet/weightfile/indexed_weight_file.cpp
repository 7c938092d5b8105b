#include <kqnet/weightfile/indexed_weight_file.h>

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include <kqnet/base/fatal.h>
#include <kqnet/base/memory.h>
#include <kqnet/base/messages.h>
#include <kqnet/text/char_class.h>
#include <kqnet/text/number_text.h>
#include <kqnet/weightfile/weight_file.h>

namespace kq {

namespace {

inline bool blankAt(const char* text, size_t at) {
  return isBlankChar(static_cast<unsigned char>(text[at]));
}

size_t skipBlanks(const char* text, size_t size, size_t at) {
  while (at < size && blankAt(text, at)) ++at;
  return at;
}

size_t tokenEnd(const char* text, size_t size, size_t at) {
  while (at < size && !blankAt(text, at)) ++at;
  return at;
}

// Calls visit(begin, end) with the bounds of every key token that a scan
// from the top visits, in the order of the text.
template <typename Visit>
void forEachKey(const char* text, size_t size, Visit visit) {
  size_t at = 0;
  while (at < size) {
    const void* hash = std::memchr(text + at, '#', size - at);
    if (hash == nullptr) break;
    const size_t begin =
        skipBlanks(text, size, static_cast<size_t>(static_cast<const char*>(hash) - text) + 1);
    if (begin == size) break;
    at = tokenEnd(text, size, begin);
    visit(begin, at);
  }
}

// Orders the key tokens of a text while they are sorted. A bit for every
// offset from 0 to the text's size, an eighth of the text let go once the
// keys are sorted, is set where a key token ends; tokens do not overlap, so
// the first end at or after an offset inside a token is its own. A
// comparison finds the shorter key's end 64 offsets a step and compares the
// bytes with memcmp. Comparing byte by byte from the text, with a blank test
// on each byte, 60,000 keys of 1,000 bytes that share their first 992
// opened in 1.4 s, against 0.11 s for keys differing in their first bytes;
// with the ends, in 0.28 s against 0.12 s.
class KeyOrder {
 public:
  KeyOrder(const char* text, size_t size) : text_(text) {
    // One word more than the offsets need, which a window may read.
    ends_.assign(size / kWordBits + 2, 0);
  }

  void markEnd(size_t end) { ends_[end / kWordBits] |= uint64_t{1} << (end % kWordBits); }

  // Negative, 0 or positive as the key token at a orders before, with or
  // after the one at b, as their string_views would.
  int compare(size_t a, size_t b) const {
    size_t done = 0;  // both keys go on past the first done bytes
    uint64_t endsA = window(a);
    uint64_t endsB = window(b);
    if ((endsA | endsB) == 0) {
      // Most keys this long differ in these bytes already: looking for both
      // ends first made the keys differing in their first bytes above open
      // in 0.22 s instead of 0.12 s.
      const int order = std::memcmp(text_ + a, text_ + b, kWordBits);
      if (order != 0) return order;
      do {
        done += kWordBits;
        endsA = window(a + done);
        endsB = window(b + done);
      } while ((endsA | endsB) == 0);
    }
    // done + 64 for a key that goes on past the window.
    const size_t lengthA = done + static_cast<size_t>(std::countr_zero(endsA));
    const size_t lengthB = done + static_cast<size_t>(std::countr_zero(endsB));
    // A byte past the shorter key decides between a key and a longer one.
    const size_t enough = std::min(lengthA, lengthB) + 1;
    return std::string_view(text_ + a, std::min(lengthA, enough))
        .compare(std::string_view(text_ + b, std::min(lengthB, enough)));
  }

 private:
  static constexpr size_t kWordBits = 64;

  // The ends among the 64 offsets from at, the first in the lowest bit.
  uint64_t window(size_t at) const {
    const size_t word = at / kWordBits;
    const size_t shift = at % kWordBits;
    if (shift == 0) return ends_[word];
    return (ends_[word] >> shift) | (ends_[word + 1] << (kWordBits - shift));
  }

  const char* text_;
  ClaimedArray<uint64_t> ends_;
};

bool isRegularFile(const struct stat& status) { return S_ISREG(status.st_mode); }

using Text = ClaimedArray<char, OverwrittenAllocator<char>>;

// Closes the file that the text is read from on every path out of open,
// an exception of a fatal error included.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using OpenFile = std::unique_ptr<std::FILE, FileCloser>;

// Makes text hold capacity bytes, its first kept bytes as they were. The
// copy is held while every shape of the file is read, so it is claimed; one
// that could not stay in memory beside what is held already (the old copy
// too, until its bytes have moved) is refused before it is tried.
void growText(Text& text, size_t kept, size_t capacity) {
  if (!fitsInMemory(Text::bytesFor(capacity))) fatalOutOfMemory();
  Text grown;
  grown.assignForOverwrite(capacity);
  if (kept > 0) std::memcpy(grown.data(), text.data(), kept);
  text = std::move(grown);
}

// Reads file to its end into text, which doubles whenever it is full; the
// bytes read.
size_t readToEnd(Text& text, std::FILE* file) {
  constexpr size_t kFirstStep = 4096;
  size_t used = 0;
  while (std::feof(file) == 0 && std::ferror(file) == 0) {
    if (used == text.size()) growText(text, used, used == 0 ? kFirstStep : 2 * used);
    used += std::fread(text.data() + used, 1, text.size() - used, file);
  }
  return used;
}

}  // namespace

void WeightHeaderIndex::build(const char* text, size_t size) {
  clear();
  text_ = text;
  size_ = size;
  if (size <= std::numeric_limits<uint32_t>::max()) {
    fill(narrow_);
  } else {
    fill(wide_);
  }
}

void WeightHeaderIndex::clear() {
  narrow_.release();
  wide_.release();
  text_ = nullptr;
  size_ = 0;
}

std::string_view WeightHeaderIndex::keyAt(size_t begin, size_t most) const {
  const size_t cut = begin + std::min(most, size_ - begin);
  return {text_ + begin, tokenEnd(text_, cut, begin) - begin};
}

template <typename Offset>
void WeightHeaderIndex::fill(ClaimedArray<Offset>& offsets) {
  size_t count = 0;
  forEachKey(text_, size_, [&count](size_t /*begin*/, size_t /*end*/) { ++count; });
  offsets.assign(count, 0);
  KeyOrder order(text_, size_);
  size_t i = 0;
  forEachKey(text_, size_, [&offsets, &order, &i](size_t begin, size_t end) {
    offsets[i++] = static_cast<Offset>(begin);
    order.markEnd(end);
  });
  // No two offsets are equal, so the order is total and the first of equal
  // keys comes first without a stable sort.
  std::sort(offsets.begin(), offsets.end(), [&order](Offset a, Offset b) {
    const int keys = order.compare(a, b);
    return keys < 0 || (keys == 0 && a < b);
  });
}

template <typename Offset>
size_t WeightHeaderIndex::find(const ClaimedArray<Offset>& offsets, std::string_view key) const {
  // A byte past the key decides between it and a longer key; a long key
  // token is not read further.
  const size_t enough = key.size() + 1;
  const auto first = std::lower_bound(offsets.begin(), offsets.end(), key,
                                      [this, enough](Offset offset, std::string_view wanted) {
                                        return keyAt(offset, enough) < wanted;
                                      });
  if (first == offsets.end() || keyAt(*first, enough) != key) return kNone;
  return *first + key.size();
}

size_t WeightHeaderIndex::keyEnd(std::string_view key) const {
  return wide_.empty() ? find(narrow_, key) : find(wide_, key);
}

size_t locateWeightSection(const WeightHeaderIndex& index, const char* text, size_t size,
                           const char* classWord, const char* key) {
  const char* word = classWord != nullptr ? classWord : "";
  const char* name = key != nullptr ? key : "";
  const size_t keyEnd = index.keyEnd(name);
  if (keyEnd == WeightHeaderIndex::kNone) fatalf(messages::kSectionNotFound, word, name);
  const size_t begin = skipBlanks(text, size, keyEnd);
  const size_t end = tokenEnd(text, size, begin);
  const std::string_view found(text + begin, end - begin);
  // A key with nothing after it has an empty class word, which matches no
  // word asked for.
  if (!found.empty() && found == word) return end;
  const std::string reported = printableWord(found.substr(0, kReportedTokenPrefix));
  fatalf(messages::kSectionMismatch, word, name, reported.c_str());
}

WeightFile::~WeightFile() { close(); }

bool WeightFile::open(const char* name) {
  close();
  struct stat status {};
  // Checked before opening too: opening a pipe waits for its writer.
  if (name == nullptr || ::stat(name, &status) != 0 || !isRegularFile(status)) return false;
  const OpenFile file(std::fopen(name, "r"));
  if (file == nullptr) return false;
  if (::fstat(fileno(file.get()), &status) != 0 || !isRegularFile(status) || status.st_size < 0) {
    return false;
  }
  if (status.st_size > 0) {
    // The size found now bounds what is read, whatever the file does later.
    const size_t size = static_cast<size_t>(status.st_size);
    growText(text_, 0, size);
    size_ = std::fread(text_.data(), 1, size, file.get());
  } else {
    // Files that the system makes as they are read (those of /proc) report
    // a size of 0 whatever they hold, so an empty file is read to its end.
    size_ = readToEnd(text_, file.get());
  }
  if (std::ferror(file.get()) != 0) {
    close();
    return false;
  }

  index_.build(text_.data(), size_);
  stream_ = fmemopen(text_.data(), size_, "r");
  if (stream_ == nullptr) fatalOutOfMemory();
  // The readers take their numbers from the text and only move the stream;
  // a buffer would be refilled from the text at every move.
  std::setvbuf(stream_, nullptr, _IONBF, 0);
  name_ = name;
  named_.emplace(stream_, name_, text_.data(), size_);

  const size_t versionEnd = index_.keyEnd(kWeightFileVersionKey);
  uint16_t number = 0;
  if (versionEnd != WeightHeaderIndex::kNone &&
      std::fseek(stream_, static_cast<long>(versionEnd), SEEK_SET) == 0 &&
      scanUnsigned16(stream_, number) == ScanStatus::kValue) {
    version_ = number;
  }
  return true;
}

void WeightFile::close() {
  named_.reset();
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  index_.clear();
  text_.release();
  size_ = 0;
  version_ = kDefaultWeightFileVersion;
}

std::FILE* WeightFile::section(const char* classWord, const char* key) {
  const size_t at = locateWeightSection(index_, text_.data(), size_, classWord, key);
  std::fseek(stream_, static_cast<long>(at), SEEK_SET);
  return stream_;
}

}  // namespace kq
