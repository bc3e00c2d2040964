// The string hash list and the counter map.
#include <gtest/gtest.h>

#include "engine/MapList.h"

using namespace delvora;

// Checks a map that counts keys and the string hash list it shares its header with. Both are read
// through ValueOf, which answers -1 for a key that is not there. The map tests raise counts by
// integer or string key, while the list tests also copy entries between lists and string lists.
// Node order matters in those copies, because AssignTo hands over the newest node of a bucket
// first.
TEST(MapList, CountsPerKeyAndBothKeyForms) {
    TMapList map(16);
    EXPECT_EQ(map.ValueOf(int64_t(42)), -1);
    map.Increase(int64_t(42));
    EXPECT_EQ(map.ValueOf(int64_t(42)), 1);
    // The text "42" and the integer 42 are one key, so the count runs 1, 2, 3 across the mixed
    // calls.
    map.Increase(u"42");
    map.Increase(int64_t(42));
    EXPECT_EQ(map.ValueOf(u"42"), 3);

    map.Increase(int64_t(-7));
    EXPECT_EQ(map.ValueOf(u"-7"), 1);
    map.Increase(int64_t(0));
    EXPECT_EQ(map.ValueOf(u"0"), 1);
    // INT64_MIN has no positive counterpart in 64 bits, so a conversion that negates first would
    // go wrong here.
    map.Increase(INT64_MIN);
    EXPECT_EQ(map.ValueOf(u"-9223372036854775808"), 1);
}

// With 3 buckets for 2000 keys, chains are hundreds of nodes long and lookups must compare keys,
// not just buckets. Key 7 is raised 7 % 4 + 1 = 4 times.
TEST(MapList, ManyKeysInFewBuckets) {
    TMapList map(3);
    for (int64_t k = 0; k < 2000; ++k)
        for (int64_t n = 0; n <= k % 4; ++n) map.Increase(k);
    for (int64_t k = 0; k < 2000; ++k) ASSERT_EQ(map.ValueOf(k), k % 4 + 1) << k;
}

TEST(StringHashList, HashIsDjb2OverUtf16Units) {
    TstringHashList list(false, 7);
    EXPECT_EQ(list.HashOf(u""), 5381u);
    EXPECT_EQ(list.HashOf(u"a"), 5381u * 33 + 'a');
    // Wraps in 32 bits.
    uint32_t h = 5381;
    for (char16_t u : std::u16string(u"簇号0123456789abcdef")) h = h * 33 + u;
    EXPECT_EQ(list.HashOf(u"簇号0123456789abcdef"), h);
}

TEST(StringHashList, DuplicatesCaseAndNewestFirst) {
    // One bucket puts all nodes in one chain, which makes their order visible. With true, "Key"
    // and "key" stay separate.
    TstringHashList list(true, 1);
    list.Add(u"Key", 1);
    list.Add(u"key", 2);
    EXPECT_EQ(list.ValueOf(u"Key"), 1);
    EXPECT_EQ(list.ValueOf(u"key"), 2);

    list.Add(u"Key", 10);  // a second node for the same key
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.ValueOf(u"Key"), 10);
    // The key exists, so its newest value goes from 10 to 11 and the 99 leaves no trace.
    list.Increase(u"Key", 99);
    EXPECT_EQ(list.ValueOf(u"Key"), 11);

    // Only the newest node changed: the older one shows in a copy to strings.
    vcl::TStringList strings;
    list.AssignTo(&strings);
    ASSERT_EQ(strings.Count(), 3);
    EXPECT_EQ(strings.Get(0), u"Key");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(strings.GetObject(0)), 11u);
    EXPECT_EQ(strings.Get(1), u"key");
    EXPECT_EQ(strings.Get(2), u"Key");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(strings.GetObject(2)), 1u);

    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.ValueOf(u"Key"), -1);
}

TEST(StringHashList, AssignFromAndToStrings) {
    vcl::TStringList strings;
    strings.AddObject(u"neg", reinterpret_cast<void*>(uintptr_t(0x80000001u)));
    strings.AddObject(u"pos", reinterpret_cast<void*>(uintptr_t(5)));
    TstringHashList list(false, 4);
    list.Add(u"old", 1);
    list.Assign(&strings);
    EXPECT_EQ(list.ValueOf(u"old"), -1);
    // The object is read as a signed 32-bit number and widened: 0x80000001 becomes -2147483647.
    EXPECT_EQ(list.ValueOf(u"neg"), int64_t(int32_t(0x80000001u)));
    EXPECT_EQ(list.ValueOf(u"pos"), 5);

    // Back into strings: the low 32 bits of each value.
    list.Add(u"big", 0x100000002LL);
    vcl::TStringList out;
    out.Add(u"stale");
    // The target is emptied first: "stale" is gone and the three entries are neg, pos and big.
    list.AssignTo(&out);
    ASSERT_EQ(out.Count(), 3);
    for (int i = 0; i < out.Count(); ++i) {
        if (out.Get(i) == u"big") {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(out.GetObject(i)), 2u);
        }
    }

    vcl::TStringList empty;
    list.Assign(&empty);
    EXPECT_EQ(list.Count(), 0);
}

TEST(StringHashList, AssignBetweenListsReversesBucketOrder) {
    TstringHashList source(true, 1);
    source.Add(u"a", 1);
    source.Add(u"b", 2);
    TstringHashList copy(false, 9);
    copy.Assign(&source);
    // The copy takes over the source's bucket count, 1 in place of its own 9.
    EXPECT_EQ(copy.GetBucketSize(), 1);
    vcl::TStringList lines;
    copy.AssignTo(&lines);
    ASSERT_EQ(lines.Count(), 2);
    EXPECT_EQ(lines.Get(0), u"a");  // source order is b, a; the copy adds b then a
    EXPECT_EQ(lines.Get(1), u"b");

    TstringHashList target(false, 2);
    source.AssignTo(&target);
    EXPECT_EQ(target.ValueOf(u"b"), 2);
    EXPECT_EQ(target.GetBucketSize(), 1);
}

TEST(StringHashList, GuardsSelfAssignZeroBucketsAndOtherClasses) {
    TstringHashList list(false, 4);
    list.Add(u"k", 3);
    list.Assign(&list);  // to itself: nothing happens
    EXPECT_EQ(list.ValueOf(u"k"), 3);

    EXPECT_THROW(TstringHashList(false, 0), vcl::Exception);

    struct Other : vcl::TPersistent {};
    Other other;
    list.Assign(&other);  // unsupported source: the list is emptied, nothing raised
    EXPECT_EQ(list.Count(), 0);
    list.Add(u"k", 3);
    list.Assign(nullptr);  // nil source: nothing happens
    EXPECT_EQ(list.Count(), 1);
}
