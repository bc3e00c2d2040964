// A table of seeks on a stream: from a position, by an offset from an origin, to the position
// the stream must answer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/vcl/Streams.h"

namespace testsupport {

struct SeekCase {
    int64_t from;  // set with soBeginning first
    int64_t offset;
    vcl::TSeekOrigin origin;
    int64_t want;
};

inline void ExpectSeeks(vcl::TStream& s, const std::vector<SeekCase>& cases) {
    for (const SeekCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.from << " by " << c.offset);
        s.Seek(c.from, vcl::TSeekOrigin::soBeginning);
        EXPECT_EQ(s.Seek(c.offset, c.origin), c.want);
    }
}

}  // namespace testsupport
