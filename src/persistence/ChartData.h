// The chart-data file for older viewers: one header line per data point, then one line per
// sample index with a pair of columns (relative time, value) for every data point of every block.
// Written beside the export's archive; not a function block.
#ifndef OVTRACE_PERSISTENCE_CHARTDATA_H
#define OVTRACE_PERSISTENCE_CHARTDATA_H

#include <stdint.h>

#include "platform/Status.h"

// Replaces device:fileName with the sample blocks of the configuration that ident names. 0, or
// 0x81600005 (invalid handle), 0x81600018 (no blocks, or none with rows), 0x8160001A (a file
// error, logged), 0xC1600001 (no memory), 0xC1600003 (the module stops). A failure leaves the
// file as far as it was written; a lost header line does not stop the lines after it, yet the
// result is 0x8160001A.
Status OvTraceDataSaveLegacyCsv(uint32_t ident, const char* device, const char* fileName);

#endif
