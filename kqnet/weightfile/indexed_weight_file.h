#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <kqnet/base/claimed_array.h>
#include <kqnet/core/weight_file_version.h>
#include <kqnet/text/record_numbers.h>

// A program's weight file, read into memory once when it is opened. Its
// headers are indexed once; each lookup then goes straight to the first
// header that carries its key, instead of scanning the file from the top
// again for every section. Lookups mean exactly what
// findWeightSection means, with the same two fatal messages, and the
// objects read their records as before, from a stream positioned right
// after the class word; the stream is registered with the text it reads,
// so their readers take the numbers from that text directly.

namespace kq {

// The headers of a weight text: for every key token, where the first one
// that a scan from the top visits ends. A scan visits the token after each
// '#' and goes on right after that token, so a '#' inside a token opens
// nothing, and a '#' with only white space after it ends the headers; the
// tokens it visits are the same whatever key it is looking for.
//
// The index is the offsets at which the key tokens begin, sorted by key and
// then by offset, so that the first of equal keys is the one a scan from
// the top would meet; a lookup is a binary search. std::sort is O(n log n)
// comparisons in the worst case and std::lower_bound O(log n), whatever keys
// the file holds and in whatever order. A hash would be faster on friendly
// keys, but keys crafted to share their hash bits would make every filing
// probe all the others.
//
// The keys stay in the text, so the index adds only an offset a header: 4
// bytes (8 for a text of 4 GiB or more); while it is sorted, a bit for each
// byte of the text marks where the keys end. The headers are counted first
// and the array claimed once at its size, so a file of millions of headers
// ends out of memory instead of outgrowing the machine unseen.
class WeightHeaderIndex {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // Indexes text[0, size); the text must outlive the index.
  void build(const char* text, size_t size);
  void clear();

  // The offset just past the first key token equal to key, or kNone.
  size_t keyEnd(std::string_view key) const;

 private:
  // The key token that begins at begin, cut to its first most bytes. Keys
  // order as string_views: bytes as unsigned chars, and a key before the
  // longer keys that it begins.
  std::string_view keyAt(size_t begin, size_t most) const;
  // Fills offsets with the key tokens' offsets and sorts them.
  template <typename Offset>
  void fill(ClaimedArray<Offset>& offsets);
  template <typename Offset>
  size_t find(const ClaimedArray<Offset>& offsets, std::string_view key) const;

  const char* text_ = nullptr;
  size_t size_ = 0;
  // Where the key tokens begin, sorted by key, equal keys in text order. A
  // text under 4 GiB, every weight file in practice, uses narrow_ only, a
  // larger one wide_ only.
  ClaimedArray<uint32_t> narrow_;
  ClaimedArray<uint64_t> wide_;
};

// Where the section of (classWord, key) begins in text: the offset right
// after its class word. Ends the process as findWeightSection does when no
// header carries the key, or when the first one that does carries another
// class word.
size_t locateWeightSection(const WeightHeaderIndex& index, const char* text, size_t size,
                           const char* classWord, const char* key);

class WeightFile {
 public:
  WeightFile() = default;
  ~WeightFile();
  WeightFile(const WeightFile&) = delete;
  WeightFile& operator=(const WeightFile&) = delete;

  // Reads the regular file name whole, indexes it and reads its version;
  // a file that reports a size of 0 (as the files of /proc do) is read to
  // its end. False, with nothing held, when name is not a regular file (a
  // directory, a device or a pipe would never end or never begin) or
  // cannot be opened or read. A file larger than the machine's memory, or
  // one whose copy cannot be allocated, ends the process out of memory.
  bool open(const char* name);

  // Lets go of the text and the stream.
  void close();

  // The version line's number, 100 without one (readWeightFileVersion).
  KqWeightFileVersion version() const { return version_; }

  // The stream positioned right after the class word of the section, for
  // the object's reader; ends the process as findWeightSection does. The
  // stream is registered under the file's name, with its text
  // (NamedWeightStream).
  std::FILE* section(const char* classWord, const char* key);

 private:
  std::string name_;
  ClaimedArray<char, OverwrittenAllocator<char>> text_;  // the file's bytes, from 0
  size_t size_ = 0;                                      // bytes read into text_
  WeightHeaderIndex index_;
  std::FILE* stream_ = nullptr;  // over text_
  std::optional<NamedWeightStream> named_;
  KqWeightFileVersion version_ = kDefaultWeightFileVersion;
};

}  // namespace kq
