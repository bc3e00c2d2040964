// Release of NTFS items, their cluster runs and their per-record data; time conversion.
#pragma once

#include "engine/TypesDefine.h"
#include "platform/vcl/SysUtils.h"

namespace delvora {

// Frees every run of a chain; nil frees nothing.
void FreeSegmentList(PFileSegmentListData Segment);
// Frees a record's information with its record buffer (allocated with new uint8_t[]) (FileData is not freed); nil: nothing.
void FreeNtfsFileInfo(PNtfsFileInfo Info);
// Frees an NTFS item with its runs and its FSData (a TNtfsFileInfo); FileItemList is not
// freed. nil: nothing.
void FreeFileInfo(PFileInfo Item);
// A zero-filled item record (632 bytes in the 32-bit build); released by FreeFileInfo.
PFileInfo AllocFileInfo();

// A local date and time as a UTC FILETIME (SystemTimeToFileTime, then LocalFileTimeToFileTime).
void DateTimeToUtcFileTime(TFileTime& FileTime, vcl::TDateTime LocalTime);

}  // namespace delvora
