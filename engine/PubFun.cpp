/*
 * Frees items from the inside out, runs and record data before the item itself, and converts local
 * times to UTC.
 */
#include "engine/PubFun.h"


namespace delvora {

void FreeSegmentList(PFileSegmentListData Segment) {
    while (Segment) {
        // The link must be read before its node is deleted.
        PFileSegmentListData next = Segment->Next;
        delete Segment;
        Segment = next;
    }
}

void FreeNtfsFileInfo(PNtfsFileInfo Info) {
    if (!Info) return;
    // Cast back to the allocated element type, as delete[] requires.
    delete[] reinterpret_cast<uint8_t*>(Info->MftRec);
    delete Info;
}

PFileInfo AllocFileInfo() { return new TFileInfo{}; }

void FreeFileInfo(PFileInfo Item) {
    if (!Item) return;
    FreeSegmentList(Item->Segments);
    FreeNtfsFileInfo(static_cast<PNtfsFileInfo>(Item->FSData));
    delete Item;
}

void DateTimeToUtcFileTime(TFileTime& FileTime, vcl::TDateTime LocalTime) {
    plat::TSystemTime st{};
    vcl::DateTimeToSystemTime(LocalTime, st);
    TFileTime local{};
    plat::SystemTimeToFileTime(&st, &local);
    // At UTC+8, 09:00 local becomes 01:00.
    plat::LocalFileTimeToFileTime(&local, &FileTime);
}

}  // namespace delvora
