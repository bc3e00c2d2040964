/*
 * Moves bytes between callers and either a file or a growing memory buffer, behind one stream
 * interface. Both streams keep their own position: Seek only changes that number, and the next
 * Read or Write starts there and advances it by the bytes moved. Read and Write report short
 * transfers through their return value, and the ReadBuffer and WriteBuffer wrappers turn these
 * into exceptions.
 */
#include "platform/vcl/Streams.h"

#include <algorithm>
#include <cstring>

#include "platform/FileSystem.h"
#include "platform/Text.h"

namespace vcl {

// Measures by seeking to the end and back, so the position is the same afterwards.
int64_t TStream::Size() {
    int64_t pos = Seek(0, TSeekOrigin::soCurrent);
    int64_t end = Seek(0, TSeekOrigin::soEnd);
    Seek(pos, TSeekOrigin::soBeginning);
    return end;
}

void TStream::SetSize(int64_t) { throw EStreamError("Stream size cannot be changed"); }

// A short read raises, yet the bytes it did get are already in Buffer and the position has moved
// past them. A zero Count never calls Read.
void TStream::ReadBuffer(void* Buffer, int32_t Count) {
    if (Count != 0 && Read(Buffer, Count) != Count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* Buffer, int32_t Count) {
    if (Count != 0 && Write(Buffer, Count) != Count) throw EWriteError("Stream write error");
}

// ---- TFileStream

TFileStream::TFileStream(const String& FileName, uint32_t Mode) : FFileName(FileName) {
    uint32_t share = 0;
    // Without any share bits the file is opened exclusively, as with fmShareExclusive.
    switch (Mode & 0xF0) {
        case fmShareExclusive: share = 0; break;
        case fmShareDenyWrite: share = plat::FILE_SHARE_READ_; break;
        case fmShareDenyNone: share = plat::FILE_SHARE_READ_ | plat::FILE_SHARE_WRITE_; break;
        default: share = 0; break;
    }
    // All the fmCreate bits must be set; share bits may be added. fmCreate | fmShareDenyWrite is
    // 0xFF20, which creates the file and lets others read it.
    if ((Mode & fmCreate) == fmCreate) {
        FHandle = plat::CreateFileW(FileName.c_str(), plat::GENERIC_READ_ | plat::GENERIC_WRITE_,
                                    share, plat::CREATE_ALWAYS_, 0);
        if (FHandle == plat::INVALID_HANDLE)
            throw EFCreateError("Cannot create file \"" + plat::ToUtf8(FileName) + "\"");
        return;
    }
    uint32_t access = (Mode & 3) == fmOpenWrite       ? plat::GENERIC_WRITE_
                      : (Mode & 3) == fmOpenReadWrite ? plat::GENERIC_READ_ | plat::GENERIC_WRITE_
                                                      : plat::GENERIC_READ_;
    FHandle = plat::CreateFileW(FileName.c_str(), access, share, plat::OPEN_EXISTING_, 0);
    if (FHandle == plat::INVALID_HANDLE)
        throw EFOpenError("Cannot open file \"" + plat::ToUtf8(FileName) + "\"");
}

TFileStream::~TFileStream() {
    if (FHandle != plat::INVALID_HANDLE) plat::CloseHandle(FHandle);
}

int32_t TFileStream::Read(void* Buffer, int32_t Count) {
    if (Count <= 0) return 0;
    // The position goes to the platform as two 32-bit halves: 0x100000005 becomes high 1 and low
    // 5.
    int32_t high = int32_t(uint64_t(FPosition) >> 32);
    // The handle's pointer is set before each transfer because Seek never touches it; FPosition is
    // what counts.
    plat::SetFilePointer(FHandle, int32_t(uint32_t(FPosition)), &high, plat::FILE_BEGIN_);
    uint32_t read = 0;
    if (!plat::ReadFile(FHandle, Buffer, uint32_t(Count), &read)) return 0;
    FPosition += read;
    return int32_t(read);
}

int32_t TFileStream::Write(const void* Buffer, int32_t Count) {
    if (Count <= 0) return 0;
    int32_t high = int32_t(uint64_t(FPosition) >> 32);
    plat::SetFilePointer(FHandle, int32_t(uint32_t(FPosition)), &high, plat::FILE_BEGIN_);
    uint32_t written = 0;
    plat::WriteFile(FHandle, Buffer, uint32_t(Count), &written);
    FPosition += written;
    return int32_t(written);
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    int64_t base = 0;
    if (Origin == TSeekOrigin::soCurrent) base = FPosition;
    if (Origin == TSeekOrigin::soEnd) {
        int64_t size = 0;
        plat::GetFileSizeEx(FHandle, &size);
        base = size;
    }
    int64_t pos = base + Offset;
    // A target before the start is ignored and the old position returned. One past the end is
    // accepted.
    if (pos >= 0) FPosition = pos;
    return FPosition;
}

void TFileStream::SetSize(int64_t NewSize) {
    int32_t high = int32_t(uint64_t(NewSize) >> 32);
    plat::SetFilePointer(FHandle, int32_t(uint32_t(NewSize)), &high, plat::FILE_BEGIN_);
    if (!plat::SetEndOfFile(FHandle)) throw EStreamError("Stream size cannot be changed");
    // Keeps the position inside the file after it shrinks; growing leaves it alone.
    if (FPosition > NewSize) FPosition = NewSize;
}

// ---- TMemoryStream

int32_t TMemoryStream::Read(void* Buffer, int32_t Count) {
    // Seek may have left the position past the end, where Size() - FPosition would be negative.
    if (Count <= 0 || FPosition >= Size()) return 0;
    int64_t n = std::min<int64_t>(Count, Size() - FPosition);
    std::memcpy(Buffer, FData.data() + FPosition, size_t(n));
    FPosition += n;
    return int32_t(n);
}

int32_t TMemoryStream::Write(const void* Buffer, int32_t Count) {
    if (Count <= 0) return 0;
    // Writing past the end fills the gap with zeros: with 4 bytes held and position 10, writing 2
    // gives 12 bytes, of which 4 to 9 are zero.
    if (FPosition + Count > Size()) FData.resize(size_t(FPosition + Count));
    std::memcpy(FData.data() + FPosition, Buffer, size_t(Count));
    FPosition += Count;
    return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    int64_t base = Origin == TSeekOrigin::soCurrent ? FPosition
                   : Origin == TSeekOrigin::soEnd   ? Size()
                                                    : 0;
    if (base + Offset >= 0) FPosition = base + Offset;
    return FPosition;
}

void TMemoryStream::SetSize(int64_t NewSize) {
    FData.resize(size_t(NewSize < 0 ? 0 : NewSize));
    if (FPosition > NewSize) FPosition = NewSize;
}

}  // namespace vcl
