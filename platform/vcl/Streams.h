// Streams of the small class library: the abstract stream, a file stream over the
// platform's files and a memory stream.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/WinApi.h"
#include "platform/vcl/Classes.h"

namespace vcl {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// Derived streams supply Read, Write and Seek; position, size and the exact-count calls are built
// on these. Read and Write return the bytes moved, which may be fewer than Count.
class TStream : public TObject {
public:
    virtual int32_t Read(void* Buffer, int32_t Count) = 0;
    virtual int32_t Write(const void* Buffer, int32_t Count) = 0;
    // Returns the resulting position, which is how Position() gets its answer.
    virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;

    int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(int64_t Value) { Seek(Value, TSeekOrigin::soBeginning); }
    virtual int64_t Size();
    // The base version raises EStreamError, so a stream is of fixed size unless it overrides this.
    virtual void SetSize(int64_t NewSize);
    // Reads exactly Count bytes or raises EReadError.
    void ReadBuffer(void* Buffer, int32_t Count);
    void WriteBuffer(const void* Buffer, int32_t Count);
};

// Open modes of TFileStream.
constexpr uint32_t fmCreate = 0xFF00;
// The low two bits choose the access and the 0xF0 bits the sharing; combine one of each with |.
constexpr uint32_t fmOpenRead = 0x0000;
constexpr uint32_t fmOpenWrite = 0x0001;
constexpr uint32_t fmOpenReadWrite = 0x0002;
constexpr uint32_t fmShareExclusive = 0x0010;
constexpr uint32_t fmShareDenyWrite = 0x0020;
constexpr uint32_t fmShareDenyNone = 0x0040;

// Owns its handle from construction to destruction. Copying is disabled in TObject, so no second
// stream can close the same handle.
class TFileStream : public TStream {
public:
    // Raises EFCreateError or EFOpenError when the file cannot be had.
    TFileStream(const String& FileName, uint32_t Mode);
    ~TFileStream() override;
    int32_t Read(void* Buffer, int32_t Count) override;
    int32_t Write(const void* Buffer, int32_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(int64_t NewSize) override;
    // Still owned by the stream; callers must not close it.
    plat::THandle Handle() const { return FHandle; }
    const String& FileName() const { return FFileName; }

private:
    plat::THandle FHandle = plat::INVALID_HANDLE;
    String FFileName;
    // Where the next transfer starts, kept apart from the handle's own file pointer.
    int64_t FPosition = 0;
};

class TMemoryStream : public TStream {
public:
    int32_t Read(void* Buffer, int32_t Count) override;
    int32_t Write(const void* Buffer, int32_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t Size() override { return int64_t(FData.size()); }
    void SetSize(int64_t NewSize) override;
    void Clear() {
        FData.clear();
        FPosition = 0;
    }
    // Valid only until the buffer is resized; a Write that grows it or a SetSize may move the
    // bytes.
    uint8_t* Memory() { return FData.data(); }

private:
    std::vector<uint8_t> FData;
    int64_t FPosition = 0;
};

}  // namespace vcl
