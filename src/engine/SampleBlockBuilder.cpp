#include "engine/SampleBlockBuilder.h"

namespace Trace {

Status SampleBlockBuilder::allocate(const SampleBlock::Placement& placement, const DataPointEntry* entries,
                                    uint32_t count, uint32_t rowCount) {
  discard();
  if (count != 0 && entries == nullptr) return OVTRACE_E_INVALID_ARGUMENT;
  DataPointTable* table = nullptr;
  SampleBlock* block =
      SampleBlock::Allocate(placement, rowCount, ColumnLayout::RowSizeFor(entries, count), count, &table);
  if (block == nullptr) return OVTRACE_E_NO_MEMORY;
  if (count != 0) memcpy(table->entries(), entries, static_cast<size_t>(count) * sizeof(DataPointEntry));
  block_ = block;
  table_ = table;
  return OVTRACE_S_OK;
}

void SampleBlockBuilder::discard() {
  SampleBlock::Free(block_);
  block_ = nullptr;
  table_ = nullptr;
}

SampleBlock* SampleBlockBuilder::finish(TraceConfig::IProvider* provider, uint32_t sampleCount, int64_t triggerTime) {
  SampleBlock* block = block_;
  if (block == nullptr) return nullptr;
  block->provider = provider;
  block->triggerTime = triggerTime;
  block->sampleCount = sampleCount;
  block_ = nullptr;
  table_ = nullptr;
  return block;
}

}  // namespace Trace
