// The raw encrypted-file import under Wine: the functions are looked up as the library does
// at start-up, and an import reports failure rather than success when Wine cannot do it.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/RecoveryStream.h"
#include "engine/Utils.h"
#include "platform/vcl/Streams.h"

using namespace delvora;

namespace {

// A stream that serves a few bytes, standing in for a raw export.
class TBytesStream : public TRecoveryStream {
public:
    TBytesStream() : TRecoveryStream(nullptr, nullptr) {}
    int32_t Read(void* Buffer, int32_t Count) override {
        const int32_t n = std::min<int32_t>(Count, int32_t(sizeof bytes_) - pos_);
        if (n <= 0) return 0;
        std::memcpy(Buffer, bytes_ + pos_, size_t(n));
        pos_ += n;
        return n;
    }

private:
    char bytes_[600] = {};
    int32_t pos_ = 0;
};

}  // namespace

TEST(EfsImportWine, AnImportThatWineCannotDoIsAFailure) {
    LoadEfsRawApi();
    // Wine 8's advapi32 exports the four functions, but OpenEncryptedFileRawA answers
    // ERROR_CALL_NOT_IMPLEMENTED: the import is a failure (the restore then writes ".efs").
    EXPECT_TRUE(EfsRawApi().Ready);
    TBytesStream stream;
    EXPECT_FALSE(WriteEncryptedFile(&stream, u"c:\\efs-import-test.doc"));
    uint32_t count = 100;
    uint8_t buf[100];
    EXPECT_EQ(EfsImportCallback(buf, &stream, &count), 0u);
    EXPECT_EQ(count, 100u);
}
