/*
 * Reads and writes the axon record and the context axon's memory record. An axon record is rows,
 * columns, the active flag when the file version carries one, then the Soma part. The memory
 * record is the memory Soma's current frame, the axon's length of it, and the memory snapshot is
 * taken from the same view.
 */
#include <kqnet/axons/axon.h>
#include <kqnet/axons/context_axon.h>
#include <kqnet/base/fatal.h>
#include <kqnet/base/messages.h>
#include <kqnet/text/records.h>

namespace kq {

namespace {

constexpr int32_t kLargestDimension = 1000000;

bool dimensionInRange(int32_t value) { return value >= 1 && value <= kLargestDimension; }

}  // namespace

void Axon::readRecord(RecordReader& reader, KqWeightFileVersion version) {
  // A dimension that cannot be read stays 0 and is refused as out of range.
  int32_t newRows = 0;
  int32_t newColumns = 0;
  reader.readInt(newRows);
  reader.readInt(newColumns);
  // Both dimensions are checked before setRows runs, so a bad file ends the process with the axon
  // unchanged.
  if (!dimensionInRange(newRows)) fatalf(messages::kRowsOutOfRange, newRows);
  if (!dimensionInRange(newColumns)) fatalf(messages::kColumnsOutOfRange, newColumns);
  setRows(newRows);
  setColumns(newColumns);
  // Older files leave active as it was.
  if (version >= kVersionAxonActiveFlag) reader.readInt(active);
  Soma::readRecord(reader, version);
}

void Axon::writeRecord(RecordWriter& writer, int blankLine, bool fromSnapshot) {
  writer.putInt(rows, ' ');
  writer.putInt(columns, '\n');
  writer.putInt(active, '\n');
  Soma::writeRecord(writer, blankLine, fromSnapshot);
}

// Context memory: the memory Soma's current frame, the axon's length of it.

void ContextAxon::readStateRecord(RecordReader& reader, KqWeightFileVersion version) {
  // Older files carry no memory record, and the memory frame keeps its contents.
  if (version >= kVersionMemoryRecords) readFrameRecord(reader, frameView(memory.get(), length));
}

void ContextAxon::writeStateRecord(RecordWriter& writer, bool fromSnapshot) {
  writeFrameState(writer, savedMemory, frameView(memory.get(), length), fromSnapshot);
}

void ContextAxon::saveState() { saveFrame(savedMemory, frameView(memory.get(), length)); }

}  // namespace kq
